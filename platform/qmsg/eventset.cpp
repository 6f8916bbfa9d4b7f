#include "platform/qmsg/eventset.h"

#include <errno.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace zl {

namespace {

// Bumped in the child of every fork(): each set then makes its own instance.
unsigned gForkGen = 1;
pthread_once_t gAtFork = PTHREAD_ONCE_INIT;
void onForkChild() { ++gForkGen; }
void installAtFork() { pthread_atfork(nullptr, nullptr, onForkChild); }

const uint64_t kTimerKey = ~uint64_t(0);

uint64_t monoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

epoll_event eventOf(unsigned events, uint64_t key) {
  epoll_event ev;
  ev.events = events;
  ev.data.u64 = key;
  return ev;
}

}  // namespace

EventSet::EventSet() {
  pthread_once(&gAtFork, installAtFork);
  forkGen_ = gForkGen;
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  addTimer();
}

EventSet::~EventSet() {
  if (ep_ >= 0) close(ep_);
  if (timer_ >= 0) close(timer_);
}

// Made with the instance (a descriptor count taken after start stays
// steady), and made anew after a fork: a timer shared with the parent would
// be set by both.
void EventSet::addTimer() {
  armedNs_ = 0;
  if (ep_ < 0) return;
  if (timer_ < 0) timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) return;
  epoll_event ev = eventOf(EPOLLIN, kTimerKey);
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev) != 0) {
    close(timer_);
    timer_ = -1;
  }
}

bool EventSet::armWithin(int ms) {
  if (timer_ < 0) return false;
  uint64_t due = monoNs() + uint64_t(ms) * 1000000u;
  // Set for no later than asked: an earlier wake is allowed.
  if (armedNs_ && armedNs_ <= due) return true;
  itimerspec its;
  its.it_interval.tv_sec = 0;
  its.it_interval.tv_nsec = 0;
  its.it_value.tv_sec = time_t(due / 1000000000u);
  its.it_value.tv_nsec = long(due % 1000000000u);
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr) != 0) return false;
  armedNs_ = due;
  return true;
}

int EventSet::find(int fd) const {
  for (unsigned i = 0; i < regs_.size(); ++i)
    if (regs_[i].fd == fd) return int(i);
  return -1;
}

void EventSet::ensure() {
  if (forkGen_ != gForkGen || rebuild_ || ep_ < 0) rebuild();
}

void EventSet::rebuild() {
  bool forked = forkGen_ != gForkGen;
  forkGen_ = gForkGen;
  rebuild_ = false;
  // Closing our copy leaves a parent's instance alone.
  if (ep_ >= 0) close(ep_);
  if (forked && timer_ >= 0) {
    close(timer_);
    timer_ = -1;
  }
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return;
  addTimer();
  for (unsigned i = 0; i < regs_.size();) {
    epoll_event ev = eventOf(regs_[i].events, regs_[i].key);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, regs_[i].fd, &ev) == 0)
      ++i;
    else
      regs_.erase(regs_.begin() + i);  // closed meanwhile: nothing to watch
  }
}

bool EventSet::set(int fd, unsigned events, uint64_t key) {
  ensure();
  if (ep_ < 0) return false;
  epoll_event ev = eventOf(events, key);
  int i = find(fd);
  if (i >= 0) {
    if (regs_[i].events == events && regs_[i].key == key) return true;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0) {
      regs_[i].events = events;
      regs_[i].key = key;
      return true;
    }
    // The registered descriptor was closed (and maybe the number reused):
    // the old registration may linger under a duplicate. Start afresh.
    regs_.erase(regs_.begin() + i);
    rebuild_ = true;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    regs_.push_back(Reg{fd, events, key});
    return true;
  }
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno != EEXIST) return false;
    // A registration left from a descriptor closed without removal.
    rebuild_ = true;
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  }
  regs_.push_back(Reg{fd, events, key});
  return true;
}

void EventSet::remove(int fd) {
  int i = find(fd);
  if (i < 0) return;
  regs_.erase(regs_.begin() + i);
  if (forkGen_ != gForkGen || ep_ < 0) return;  // the rebuild leaves it out
  epoll_event ev = eventOf(0, 0);
  if (epoll_ctl(ep_, EPOLL_CTL_DEL, fd, &ev) != 0) rebuild_ = true;
}

int EventSet::wait(epoll_event* out, int max, int ms) {
  ensure();
  if (ep_ < 0) {
    // No instance (descriptor limit): sleep rather than spin.
    if (ms != 0) usleep(ms < 0 || ms > 100 ? 100000 : unsigned(ms) * 1000);
    return 0;
  }
  int n = epoll_wait(ep_, out, max, ms > 0 && armWithin(ms) ? -1 : ms);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    if (out[i].data.u64 != kTimerKey) continue;
    // Read to clear it; EAGAIN (set again meanwhile) leaves nothing to do.
    uint64_t expirations;
    ssize_t got = read(timer_, &expirations, sizeof expirations);
    (void)got;
    armedNs_ = 0;
    out[i] = out[--n];
    break;
  }
  return n;
}

}  // namespace zl
