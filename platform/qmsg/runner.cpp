// The runner: poll(2) over the watched descriptors, one-shot timers on the
// jiffies clock (CLOCK_MONOTONIC in hundredths of a second), before-sleep
// hooks.
#include "platform/qmsg/runner.h"

#include <errno.h>
#include <stdint.h>
#include <poll.h>
#include <time.h>

namespace zl {

namespace {

unsigned nowJiffies() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return unsigned(uint64_t(ts.tv_sec) * 100u + uint64_t(ts.tv_nsec) / 10000000u);
}

// a is before b on the wrapping clock.
bool before(unsigned a, unsigned b) { return int(a - b) < 0; }

}  // namespace

ThinRunner::ThinRunner() {}
ThinRunner::~ThinRunner() {}

unsigned ThinRunner::addTimer(unsigned ticks, function<void()> cb) {
  unsigned h = nextHandle_++;
  if (nextHandle_ == 0) nextHandle_ = 1;
  TimerEntry e;
  e.due = nowJiffies() + ticks;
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

void ThinRunner::addSocket(int fd, unsigned flags, function<void(int, unsigned)> cb) {
  if (fd < 0) return;
  int i = findSocket(fd);
  if (i >= 0) {
    sockets_[i].flags = flags;
    deadSockCbs_.push_back(static_cast<function<void(int, unsigned)>&&>(sockets_[i].cb));
    sockets_[i].cb = static_cast<function<void(int, unsigned)>&&>(cb);
    sockets_[i].gen = nextGen_++;
    return;
  }
  SocketEntry e;
  e.fd = fd;
  e.flags = flags;
  e.cb = static_cast<function<void(int, unsigned)>&&>(cb);
  e.gen = nextGen_++;
  sockets_.push_back(static_cast<SocketEntry&&>(e));
}

bool ThinRunner::changeSocket(int fd, unsigned flags) {
  int i = findSocket(fd);
  if (i < 0) return false;
  sockets_[i].flags = flags;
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

int ThinRunner::nextTimerMs() const {
  if (timers_.empty()) return -1;
  unsigned now = nowJiffies();
  unsigned best = timers_[0].due;
  for (unsigned i = 1; i < timers_.size(); ++i)
    if (before(timers_[i].due, best)) best = timers_[i].due;
  if (!before(now, best)) return 0;
  unsigned ticks = best - now;
  if (ticks > 0x7fffffffu / 10) ticks = 0x7fffffffu / 10;
  return int(ticks * 10);
}

void ThinRunner::runTimers() {
  // Timers armed by the callbacks of this pass wait for a later pass, even
  // with delay 0: only timers armed before the pass began may run now.
  unsigned now = nowJiffies();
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

  int wait = nextTimerMs();
  if (maxWaitMs >= 0 && (wait < 0 || wait > maxWaitMs)) wait = maxWaitMs;

  unsigned n = unsigned(sockets_.size());
  vector<pollfd>& pfds = pfds_;
  vector<Ready>& which = ready_;
  pfds.clear();
  which.clear();
  for (unsigned i = 0; i < n; ++i) {
    pollfd p;
    p.fd = sockets_[i].fd;
    p.events = short(sockets_[i].flags & (POLLIN | POLLOUT | POLLPRI));
    p.revents = 0;
    pfds.push_back(p);
    which.push_back(Ready{sockets_[i].fd, sockets_[i].gen});
  }
  int r = poll(pfds.data(), nfds_t(pfds.size()), wait);
  if (r < 0 && errno != EINTR) r = 0;
  if (r > 0) {
    for (unsigned i = 0; i < pfds.size(); ++i) {
      unsigned ev = unsigned(pfds[i].revents);
      if (!ev) continue;
      // The entry may have been removed or replaced by an earlier callback.
      int k = findSocket(which[i].fd);
      if (k < 0 || sockets_[k].gen != which[i].gen) continue;
      if (ev & POLLNVAL) {
        // A closed descriptor left registered: report once as an error.
        ev = POLLERR;
      }
      if (ev & (POLLERR | POLLHUP)) ev |= sockets_[k].flags & (POLLIN | POLLOUT);
      if (sockets_[k].cb) sockets_[k].cb(which[i].fd, ev);
    }
  }
  runTimers();
  deadSockCbs_.clear();
  deadHookCbs_.clear();
}

ThinRunner* getRunner() {
  static ThinRunner* runner = new ThinRunner();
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
