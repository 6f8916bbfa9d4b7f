// The runner: epoll(7) over the watched descriptors, one-shot timers in
// ticks of the jiffies clock (CLOCK_MONOTONIC, hundredths of a second; due
// times kept in milliseconds), before-sleep hooks.
#include "platform/qmsg/runner.h"
#include "platform/qmsg/testclock.h"

#include <errno.h>
#include <stdint.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

namespace zl {

namespace {

// Due times are kept in milliseconds of the same clock as the jiffies, so
// that a timer of n ticks never fires before n * 10 ms have passed,
// wherever in a tick it was armed.
uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u + uint64_t(testClockMonoMs());
}

bool before(uint64_t a, uint64_t b) { return a < b; }

}  // namespace

ThinRunner::ThinRunner() {}
ThinRunner::~ThinRunner() {}

unsigned ThinRunner::addTimer(unsigned ticks, function<void()> cb) {
  unsigned h = nextHandle_++;
  if (nextHandle_ == 0) nextHandle_ = 1;
  TimerEntry e;
  e.due = nowMs() + uint64_t(ticks) * 10u;
  e.seq = nextSeq_++;
  e.handle = h;
  e.cb = static_cast<function<void()>&&>(cb);
  timers_.push_back(static_cast<TimerEntry&&>(e));
  return h;
}

int ThinRunner::findTimer(unsigned handle) const {
  for (unsigned i = 0; i < timers_.size(); ++i)
    if (timers_[i].handle == handle) return int(i);
  return -1;
}

void ThinRunner::removeTimer(unsigned handle) {
  if (!handle) return;
  int i = findTimer(handle);
  if (i >= 0) timers_.erase(timers_.begin() + i);
}

bool ThinRunner::hasTimer(unsigned handle) const { return handle && findTimer(handle) >= 0; }

int ThinRunner::findSocket(int fd) const {
  for (unsigned i = 0; i < sockets_.size(); ++i)
    if (sockets_[i].fd == fd) return int(i);
  return -1;
}

namespace {
const unsigned kWatchBits = POLLIN | POLLOUT | POLLPRI;
// Kinds of descriptors epoll refuses, reported the way poll(2) does.
const unsigned kFakeFile = 1;  // regular file: always readable and writable
const unsigned kFakeBad = 2;   // not open: an error on every pass

uint64_t keyOf(int fd, unsigned gen) { return uint64_t(gen) << 32 | uint32_t(fd); }
}  // namespace

void ThinRunner::registerSocket(SocketEntry& e) {
  if (e.fake) --fakes_;
  e.fake = 0;
  if (events_.set(e.fd, e.flags & kWatchBits, keyOf(e.fd, e.gen))) return;
  e.fake = errno == EPERM ? kFakeFile : kFakeBad;
  ++fakes_;
}

void ThinRunner::addSocket(int fd, unsigned flags, function<void(int, unsigned)> cb) {
  if (fd < 0) return;
  int i = findSocket(fd);
  if (i >= 0) {
    sockets_[i].flags = flags;
    deadSockCbs_.push_back(static_cast<function<void(int, unsigned)>&&>(sockets_[i].cb));
    sockets_[i].cb = static_cast<function<void(int, unsigned)>&&>(cb);
    sockets_[i].gen = nextGen_++;
    ++changes_;
    registerSocket(sockets_[i]);
    return;
  }
  SocketEntry e;
  e.fd = fd;
  e.flags = flags;
  e.cb = static_cast<function<void(int, unsigned)>&&>(cb);
  e.gen = nextGen_++;
  e.fake = 0;
  sockets_.push_back(static_cast<SocketEntry&&>(e));
  registerSocket(sockets_.back());
}

bool ThinRunner::changeSocket(int fd, unsigned flags) {
  int i = findSocket(fd);
  if (i < 0) return false;
  sockets_[i].flags = flags;
  registerSocket(sockets_[i]);
  return true;
}

bool ThinRunner::removeSocket(int fd, function<void(int, unsigned)>* cb) {
  int i = findSocket(fd);
  if (i < 0) return false;
  // The callback may be running right now: keep it alive until the pass ends.
  if (cb)
    *cb = static_cast<function<void(int, unsigned)>&&>(sockets_[i].cb);
  else
    deadSockCbs_.push_back(static_cast<function<void(int, unsigned)>&&>(sockets_[i].cb));
  if (sockets_[i].fake)
    --fakes_;
  else
    events_.remove(fd);
  ++changes_;
  sockets_.erase(sockets_.begin() + i);
  return true;
}

bool ThinRunner::hasSocket(int fd) const { return findSocket(fd) >= 0; }

unsigned ThinRunner::addBeforeSleep(function<void()> cb) {
  unsigned h = nextHandle_++;
  if (nextHandle_ == 0) nextHandle_ = 1;
  HookEntry e;
  e.handle = h;
  e.cb = static_cast<function<void()>&&>(cb);
  hooks_.push_back(static_cast<HookEntry&&>(e));
  return h;
}

void ThinRunner::removeBeforeSleep(unsigned handle) {
  for (unsigned i = 0; i < hooks_.size(); ++i)
    if (hooks_[i].handle == handle) {
      deadHookCbs_.push_back(static_cast<function<void()>&&>(hooks_[i].cb));
      hooks_.erase(hooks_.begin() + i);
      return;
    }
}

unsigned ThinRunner::addBeforeWait(function<void()> cb) {
  unsigned h = nextHandle_++;
  if (nextHandle_ == 0) nextHandle_ = 1;
  HookEntry e;
  e.handle = h;
  e.cb = static_cast<function<void()>&&>(cb);
  waitHooks_.push_back(static_cast<HookEntry&&>(e));
  return h;
}

void ThinRunner::removeBeforeWait(unsigned handle) {
  for (unsigned i = 0; i < waitHooks_.size(); ++i)
    if (waitHooks_[i].handle == handle) {
      waitHooks_.erase(waitHooks_.begin() + i);
      return;
    }
}

int ThinRunner::nextTimerMs() const {
  if (timers_.empty()) return -1;
  uint64_t now = nowMs();
  uint64_t best = timers_[0].due;
  for (unsigned i = 1; i < timers_.size(); ++i)
    if (before(timers_[i].due, best)) best = timers_[i].due;
  if (!before(now, best)) return 0;
  uint64_t ms = best - now;
  return ms > 0x7fffffffu ? 0x7fffffff : int(ms);
}

void ThinRunner::runTimers() {
  // Timers armed by the callbacks of this pass wait for a later pass, even
  // with delay 0: only timers armed before the pass began may run now.
  uint64_t now = nowMs();
  unsigned seqLimit = nextSeq_;
  for (;;) {
    int pick = -1;
    for (unsigned i = 0; i < timers_.size(); ++i) {
      const TimerEntry& t = timers_[i];
      if (int(t.seq - seqLimit) >= 0 || before(now, t.due)) continue;
      if (pick < 0 || before(t.due, timers_[pick].due) ||
          (t.due == timers_[pick].due && int(t.seq - timers_[pick].seq) < 0))
        pick = int(i);
    }
    if (pick < 0) return;
    function<void()> cb = static_cast<function<void()>&&>(timers_[pick].cb);
    timers_.erase(timers_.begin() + pick);
    if (cb) cb();
  }
}

void ThinRunner::runOnce(int maxWaitMs) {
  // Hooks may add or remove hooks while they run: walk by handle.
  if (!hooks_.empty()) {
    unsigned last = 0;
    for (;;) {
      int k = -1;
      for (unsigned j = 0; j < hooks_.size(); ++j)
        if (int(hooks_[j].handle - last) > 0 && (k < 0 || int(hooks_[j].handle - hooks_[k].handle) < 0))
          k = int(j);
      if (k < 0) break;
      last = hooks_[k].handle;
      if (hooks_[k].cb) hooks_[k].cb();
    }
  }

  // What these do may arm timers: the wait is computed after them.
  for (unsigned i = 0; i < waitHooks_.size(); ++i)
    if (waitHooks_[i].cb) waitHooks_[i].cb();

  int wait = nextTimerMs();
  if (maxWaitMs >= 0 && (wait < 0 || wait > maxWaitMs)) wait = maxWaitMs;
  // A test clock can jump forward at any time: look at the timers often.
  if (testClockActive() && (wait < 0 || wait > 20)) wait = 20;

  // Descriptors outside epoll that report something now: no sleeping.
  fakeReady_.clear();
  if (fakes_) {
    for (const SocketEntry& e : sockets_) {
      if (!e.fake) continue;
      unsigned ev = e.fake == kFakeFile ? e.flags & (POLLIN | POLLOUT) : unsigned(POLLERR);
      if (ev) fakeReady_.push_back(Ready{e.fd, e.gen, ev});
    }
    if (!fakeReady_.empty()) wait = 0;
  }

  unsigned changesAtWait = changes_;
  int n = events_.wait(ready_, MAX_EVENTS, wait);
  for (int i = 0; i < n; ++i) {
    int fd = int(uint32_t(ready_[i].data.u64));
    unsigned gen = unsigned(ready_[i].data.u64 >> 32);
    int k = findSocket(fd);
    if (k < 0 || sockets_[k].gen != gen) {
      // Removed or replaced by an earlier callback of this pass; otherwise a
      // registration that outlived its descriptor: start a fresh set.
      if (changes_ == changesAtWait) events_.rebuildSoon();
      continue;
    }
    callSocket(k, ready_[i].events);
  }
  for (const Ready& r : fakeReady_) {
    int k = findSocket(r.fd);
    if (k >= 0 && sockets_[k].gen == r.gen) callSocket(k, r.events);
  }
  runTimers();
  deadSockCbs_.clear();
  deadHookCbs_.clear();
}

void ThinRunner::callSocket(int k, unsigned ev) {
  int fd = sockets_[k].fd;
  if (ev & (POLLERR | POLLHUP)) ev |= sockets_[k].flags & (POLLIN | POLLOUT);
  if (sockets_[k].cb) sockets_[k].cb(fd, ev);
}

// The process's runner. Every program of the system makes it before it
// serves anything (the looper, a servlet or a relay asks for it), so this
// is where the process-wide defaults are set: SIGPIPE is ignored, and a
// peer that left shows as EPIPE on the write that found it (send, write,
// sendfile, splice alike) instead of ending the whole program.
ThinRunner* getRunner() {
  static ThinRunner* runner = [] {
    signal(SIGPIPE, SIG_IGN);
    return new ThinRunner();
  }();
  return runner;
}

void Timer::start(unsigned ticks) {
  ThinRunner* r = getRunner();
  r->removeTimer(handle_);
  handle_ = r->addTimer(ticks, [this]() {
    handle_ = 0;
    if (cb_) {
      function<void()> cb = cb_;  // the callback may destroy or re-arm the timer
      cb();
    }
  });
}

void Timer::stop() {
  if (handle_) {
    getRunner()->removeTimer(handle_);
    handle_ = 0;
  }
}

bool Timer::armed() const { return handle_ != 0 && getRunner()->hasTimer(handle_); }

}  // namespace zl
