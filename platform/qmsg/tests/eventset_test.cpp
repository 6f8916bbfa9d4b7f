// EventSet's bounded waits: they sleep on the set's own timer, which is set
// again only when a wait asks to wake earlier than it is set for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/eventset.h"

namespace {

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Waits until `ms` has passed by the clock (early wakes are allowed) and
// returns the time taken; -1 when an event came.
long long waitOut(zl::EventSet& set, int ms) {
  long long start = nowMs(), end = start + ms;
  epoll_event ev[4];
  do {
    if (set.wait(ev, 4, int(end - nowMs() > 0 ? end - nowMs() : 0)) > 0) return -1;
  } while (nowMs() < end);
  return nowMs() - start;
}

TEST(EventSet, AShortWaitAfterALongOneEndsOnTime) {
  zl::EventSet set;
  Pipe p;
  ASSERT_TRUE(set.set(p.fd[0], POLLIN, 7));
  // A long wait that an event ends at once leaves the timer set far ahead.
  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  epoll_event ev[4];
  ASSERT_EQ(set.wait(ev, 4, 20000), 1);
  EXPECT_EQ(ev[0].data.u64, 7u);
  char c;
  ASSERT_EQ(read(p.fd[0], &c, 1), 1);
  // A short wait must still end about on time, not at the long one's time.
  long long took = waitOut(set, 50);
  EXPECT_GE(took, 50);
  EXPECT_LT(took, 10000) << "the short wait slept on the long wait's timer";
}

TEST(EventSet, WaitsNeverEndLateAndTheTimerIsNeverAnEvent) {
  zl::EventSet set;
  Pipe p;
  ASSERT_TRUE(set.set(p.fd[0], POLLIN, 1));
  for (int ms : {30, 10, 60, 0, 20}) {
    long long took = waitOut(set, ms);
    EXPECT_GE(took, ms);
    EXPECT_LT(took, ms + 10000);
  }
  // An event after the timers ran still comes with its own key alone.
  ASSERT_EQ(write(p.fd[1], "y", 1), 1);
  epoll_event ev[4];
  ASSERT_EQ(set.wait(ev, 4, 5000), 1);
  EXPECT_EQ(ev[0].data.u64, 1u);
}

TEST(EventSet, AForkedChildWaitsOnItsOwnTimer) {
  zl::EventSet set;
  Pipe p;
  ASSERT_TRUE(set.set(p.fd[0], POLLIN, 1));
  // The parent's timer is set far ahead; the child's short waits must not
  // depend on it, nor move it.
  epoll_event ev[4];
  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  ASSERT_EQ(set.wait(ev, 4, 20000), 1);
  char c;
  ASSERT_EQ(read(p.fd[0], &c, 1), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long long took = waitOut(set, 40);
    _exit(took >= 40 && took < 10000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long long took = waitOut(set, 40);
  EXPECT_GE(took, 40);
  EXPECT_LT(took, 10000);
}

}  // namespace
