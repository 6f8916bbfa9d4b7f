// zl::ThinRunner: the process's event loop engine (timers, sockets and
// before-sleep hooks) and zl::Timer, a one-shot timer object.
//
// Timer delays count ticks of 1/100 s, the unit of zl::getJiffies(): 100 is
// one second. A delay of 0 runs the callback on a later pass of the loop,
// never inside the call that armed it. All timers are one-shot.
//
// Socket event flags are poll(2) bits: READ (1) = readable, WRITE (4) =
// writable. Callbacks get (descriptor, events seen); error and hang-up
// conditions are reported together with the flags the socket asked for.
//
// One pass of the loop: run the before-sleep hooks, then the before-wait
// hooks, wait (epoll) until the
// earliest timer is due or a socket is ready, call the ready sockets'
// callbacks, then the expired timers in due order.
//
// Descriptors stay registered with the kernel from addSocket to
// removeSocket: a pass costs one epoll_wait however many are watched.
// Descriptors epoll does not take behave as under poll(2): a regular file
// is always ready, a closed descriptor reports an error on every pass.
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/eventset.h"

#include <poll.h>

namespace zl {

class ThinRunner {
 public:
  enum : unsigned { READ = 1, WRITE = 4 };

  ThinRunner();
  ~ThinRunner();
  ThinRunner(const ThinRunner&) = delete;
  ThinRunner& operator=(const ThinRunner&) = delete;

  // Arms a one-shot timer `ticks` hundredths of a second from now and returns
  // its handle (never 0; 0 means "no timer" to callers).
  unsigned addTimer(unsigned ticks, function<void()> cb);
  // Cancels a timer; unknown, fired or 0 handles are harmless.
  void removeTimer(unsigned handle);
  // True while the timer is armed and has not fired.
  bool hasTimer(unsigned handle) const;

  // Watches a descriptor (not owned: never closed here). Adding a descriptor
  // that is already watched replaces its flags and callback.
  void addSocket(int fd, unsigned flags, function<void(int, unsigned)> cb);
  // Changes the flags of a watched descriptor; false when it is not watched.
  bool changeSocket(int fd, unsigned flags);
  // Stops watching without closing. When `cb` is given, the callback is moved
  // out into it. False when the descriptor was not watched.
  bool removeSocket(int fd, function<void(int, unsigned)>* cb = nullptr);
  bool hasSocket(int fd) const;

  // Hooks that run each time the loop is about to sleep. Returns a handle
  // (never 0) for removeBeforeSleep.
  unsigned addBeforeSleep(function<void()> cb);
  void removeBeforeSleep(unsigned handle);
  // Hooks that run right before every wait, after the before-sleep hooks
  // (the bus transport writes what it queued). They must not add or remove
  // hooks of either kind.
  unsigned addBeforeWait(function<void()> cb);
  void removeBeforeWait(unsigned handle);

  // One pass of the loop. `maxWaitMs` bounds the wait (-1 = until a timer or
  // a socket wakes it).
  void runOnce(int maxWaitMs = -1);

  // Milliseconds until the earliest timer is due (0 when one is due now,
  // -1 when none is armed).
  int nextTimerMs() const;

 private:
  struct TimerEntry {
    uint64_t due;  // CLOCK_MONOTONIC milliseconds
    unsigned seq;  // arming order among equal due times
    unsigned handle;
    function<void()> cb;
  };
  struct SocketEntry {
    int fd;
    unsigned flags;
    function<void(int, unsigned)> cb;
    unsigned gen;   // changes when the entry is replaced
    unsigned fake;  // not in epoll: events reported on every pass (0 = in epoll)
  };
  struct HookEntry {
    unsigned handle;
    function<void()> cb;
  };

  int findSocket(int fd) const;
  int findTimer(unsigned handle) const;
  void runTimers();
  void registerSocket(SocketEntry& e);
  void callSocket(int index, unsigned events);

  vector<TimerEntry> timers_;  // unsorted; the pass picks due ones in order
  vector<SocketEntry> sockets_;
  vector<HookEntry> hooks_;
  vector<HookEntry> waitHooks_;
  EventSet events_;
  enum { MAX_EVENTS = 64 };
  epoll_event ready_[MAX_EVENTS];
  struct Ready {
    int fd;
    unsigned gen;
    unsigned events;
  };
  vector<Ready> fakeReady_;
  unsigned fakes_ = 0;    // entries with `fake` set
  unsigned changes_ = 0;  // removals and replacements, to tell stale events
  // Callbacks removed while they may be running; freed after the pass.
  vector<function<void(int, unsigned)>> deadSockCbs_;
  vector<function<void()>> deadHookCbs_;
  unsigned nextHandle_ = 1;
  unsigned nextSeq_ = 1;
  unsigned nextGen_ = 1;
};

// The process's runner (the looper's). Created on first use.
ThinRunner* getRunner();

// One-shot timer bound to a callback. start() re-arms (a pending expiry is
// replaced); the destructor stops it. The callback may start the timer again.
class Timer {
 public:
  Timer() = default;
  explicit Timer(function<void()> cb) : cb_(static_cast<function<void()>&&>(cb)) {}
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void setCallback(function<void()> cb) { cb_ = static_cast<function<void()>&&>(cb); }
  // Arms the timer `ticks` hundredths of a second from now.
  void start(unsigned ticks);
  void stop();
  bool armed() const;

 private:
  function<void()> cb_;
  unsigned handle_ = 0;
};

}  // namespace zl
