// zl::EventSet: a persistent epoll(7) registration of descriptors, used by
// the runner (every watched descriptor) and by the transport (the bus
// sockets alone, for waiting exchanges).
//
// Event bits are the poll(2) bits (EPOLLIN = POLLIN, ...). Each registration
// carries a 64-bit key that comes back with its events. Registrations are
// level-triggered.
//
// A bounded wait sleeps on a timer descriptor of the set's own, armed at an
// absolute time, not on epoll_wait's time-out: epoll_wait would arm and
// cancel a kernel timer on every call. The timer is set again only when a
// wait asks to wake earlier than it is armed for, so waits of a steady time-out
// (each exchange's, the runner's next timer) cost no extra call. A wait may
// therefore end early, with no event, when an earlier wait's time comes:
// callers look at the clock anyway. The key ~0 belongs to that timer.
//
// The set keeps its own list of registrations so that it can be rebuilt:
// after a fork (an epoll instance is shared with the parent), and when a
// registration may have outlived its descriptor (a descriptor closed
// before it was removed, while a duplicate of it still exists).
#pragma once

#include <stdint.h>
#include <sys/epoll.h>

#include "core/vector.h"

namespace zl {

class EventSet {
 public:
  EventSet();
  ~EventSet();
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;

  // Registers or updates `fd`. False (errno set) when epoll refuses the
  // descriptor: EPERM for regular files, EBADF for a closed one.
  bool set(int fd, unsigned events, uint64_t key);
  // Forgets `fd`; harmless when it is not registered.
  void remove(int fd);
  // Waits at most `ms` milliseconds (-1 = no bound). Returns the number of
  // events in `out` (0 on time-out, interruption or an early wake, see
  // above).
  int wait(epoll_event* out, int max, int ms);
  // Makes a new epoll instance with the current registrations (after the
  // next wait at the latest).
  void rebuildSoon() { rebuild_ = true; }

 private:
  struct Reg {
    int fd;
    unsigned events;
    uint64_t key;
  };
  int find(int fd) const;
  void ensure();
  void rebuild();
  void addTimer();
  // Makes sure the timer fires within `ms` ms; false when it cannot be set.
  bool armWithin(int ms);

  vector<Reg> regs_;
  int ep_ = -1;
  int timer_ = -1;        // timerfd, in the epoll set under key ~0
  uint64_t armedNs_ = 0;  // CLOCK_MONOTONIC time it is set for (0 = not set)
  unsigned forkGen_ = 0;
  bool rebuild_ = false;
};

}  // namespace zl
