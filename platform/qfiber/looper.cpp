#include "platform/qfiber/looper.h"

#include "platform/qfiber/sync.h"

namespace fb {

namespace {
MultifiberLooper* theLooper = nullptr;
}

MultifiberLooper* looper() { return theLooper; }

MultifiberLooper::MultifiberLooper() { theLooper = this; }

MultifiberLooper::~MultifiberLooper() {
  if (readyTimer_) runner().removeTimer(readyTimer_);
  // Fibers still waiting here never got to run their exit path: their
  // stacks go with them.
  for (Fiber* f : fibers_) delete f;
  if (theLooper == this) theLooper = nullptr;
}

bool MultifiberLooper::runInFiber(function<void()> work, size_t stackBytes) {
  if (Fiber::current()) {
    work();
    return true;
  }
  Fiber* f = new Fiber(static_cast<function<void()>&&>(work), stackBytes);
  if (!f->ok()) {
    delete f;
    return false;
  }
  fibers_.push_back(f);
  f->resume();
  reap();
  armReady();
  return true;
}

void MultifiberLooper::wake(Fiber* f) {
  for (Fiber* r : ready_)
    if (r == f) return;
  ready_.push_back(f);
  armReady();
}

void MultifiberLooper::yield() {
  Fiber* self = Fiber::current();
  if (!self || stopping_) return;
  wake(self);
  Fiber::suspend();
}

void MultifiberLooper::armReady() {
  if (readyTimer_ || ready_.empty()) return;
  readyTimer_ = runner().addTimer(0, [this]() {
    readyTimer_ = 0;
    runReady();
  });
}

void MultifiberLooper::runReady() {
  // Inside a fiber (a nested loop pass of a waiting exchange) nothing can be
  // resumed: the ready fibers wait for the main context.
  if (Fiber::current()) return;
  // Only the fibers ready now; those they wake run on a later pass.
  vector<Fiber*> now(static_cast<vector<Fiber*>&&>(ready_));
  ready_.clear();
  for (Fiber* f : now) {
    bool live = false;
    for (Fiber* g : fibers_)
      if (g == f) live = true;
    if (live && !f->done()) f->resume();
  }
  reap();
  armReady();
}

void MultifiberLooper::reap() {
  for (unsigned i = 0; i < fibers_.size();) {
    if (fibers_[i]->done()) {
      Fiber* f = fibers_[i];
      fibers_.erase(fibers_.begin() + i);
      for (unsigned j = 0; j < ready_.size();)
        if (ready_[j] == f)
          ready_.erase(ready_.begin() + j);
        else
          ++j;
      delete f;
    } else {
      ++i;
    }
  }
}

void MultifiberLooper::cmdShutdown() {
  stopping_ = true;
  // Every wait fails from now on; the woken fibers run to their end. A
  // fiber that waits again gets a failed wait at once, so this ends.
  for (unsigned round = 0; !fibers_.empty() && round < 1000; ++round) {
    Sync::failAll();
    vector<Fiber*> now(static_cast<vector<Fiber*>&&>(ready_));
    ready_.clear();
    for (Fiber* f : now)
      if (!f->done()) f->resume();
    reap();
    if (ready_.empty()) break;
  }
  zl::Looper::cmdShutdown();
}

}  // namespace fb
