/*
 * Suspends fibers on a Sync and hands them back to the loop's ready queue. A wait enters a record
 * in the Sync's list and sleeps until wakeAt unlinks that record, for a notice, a time-out, the
 * Sync's destruction or the loop's exit alike. waitFor puts a condition and a deadline on top of
 * that.
 */
#include "platform/qfiber/sync.h"

#include <time.h>

#include "platform/qfiber/looper.h"

namespace fb {

namespace {
vector<Sync*>& allSyncs() {
  static vector<Sync*> all;
  return all;
}

uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
}  // namespace

Sync::~Sync() {
  // Waiters of a Sync that goes away are woken with a failed wait.
  while (!waiters_.empty()) wakeAt(0, false);
  vector<Sync*>& all = allSyncs();
  for (unsigned i = 0; i < all.size(); ++i)
    if (all[i] == this) {
      all.erase(all.begin() + i);
      break;
    }
}

bool Sync::wait(unsigned timeoutMs) {
  MultifiberLooper* l = looper();
  Fiber* self = Fiber::current();
  if (!l || !self || l->stopping()) return false;
  vector<Sync*>& all = allSyncs();
  bool known = false;
  for (Sync* s : all)
    if (s == this) known = true;
  if (!known) all.push_back(this);
  // The record lives on the fiber's own stack. The list holds just its address, which stays good
  // because this call returns only after wakeAt has unlinked it.
  Waiter w{self, false, false};
  waiters_.push_back(&w);
  unsigned timer = 0;
  if (timeoutMs) {
    // Rounds up, so 1 ms gives 1 tick and 301 ms gives 31.
    unsigned ticks = (timeoutMs + 9) / 10;
    timer = l->runner().addTimer(ticks, [this, &w]() {
      for (unsigned i = 0; i < waiters_.size(); ++i)
        if (waiters_[i] == &w) {
          wakeAt(i, false);
          return;
        }
    });
  }
  while (!w.woken) Fiber::suspend();
  if (timer) l->runner().removeTimer(timer);
  return w.notified;
}

void Sync::wakeAt(unsigned i, bool notified) {
  Waiter* w = waiters_[i];
  waiters_.erase(waiters_.begin() + i);
  w->notified = notified;
  w->woken = true;
  if (MultifiberLooper* l = looper()) l->wake(w->fiber);
}

void Sync::notifyAll() {
  while (!waiters_.empty()) wakeAt(0, true);
}

void Sync::notifyOne() {
  if (!waiters_.empty()) wakeAt(0, true);
}

void Sync::failAll() {
  vector<Sync*> all(allSyncs());
  for (Sync* s : all)
    while (!s->waiters_.empty()) s->wakeAt(0, false);
}

bool waitFor(Sync& sync, function<bool()> cond, unsigned timeoutMs) {
  uint64_t deadline = timeoutMs ? nowMs() + timeoutMs : 0;
  while (!cond()) {
    unsigned left = 0;
    if (deadline) {
      uint64_t now = nowMs();
      if (now >= deadline) return cond();
      // At least 1 here, so it cannot become the 0 that means no limit.
      left = unsigned(deadline - now);
    }
    if (!sync.wait(left)) return cond();
  }
  return true;
}

}  // namespace fb
