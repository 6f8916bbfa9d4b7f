// fb::Sync and fb::waitFor: waiting inside a fiber for something another
// fiber or the loop brings about.
//
// A Sync is a list of waiting fibers. wait() suspends the calling fiber
// until notifyAll()/notifyOne() or until the time-out; it returns true when
// notified. Outside a fiber (the main context cannot wait), while the loop
// is stopping, or without a fiber loop, wait() returns false at once.
//
// waitFor(sync, cond, ms) waits until cond() holds, re-checking it after
// every notice, for at most ms milliseconds of wall time (0 = no limit);
// it returns cond() at the end.
#pragma once

#include "core/function.h"
#include "core/vector.h"
#include "platform/qfiber/fiber.h"

namespace fb {

class Sync {
 public:
  Sync() {}
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  bool wait(unsigned timeoutMs = 0);
  void notifyAll();
  void notifyOne();
  bool hasWaiters() const { return !waiters_.empty(); }

  // Wakes every waiter of every Sync with its wait failing (the loop's exit).
  static void failAll();

 private:
  struct Waiter {
    Fiber* fiber;
    bool notified;
    bool woken;
  };
  void wakeAt(unsigned i, bool notified);

  vector<Waiter*> waiters_;
};

bool waitFor(Sync& sync, function<bool()> cond, unsigned timeoutMs);

}  // namespace fb
