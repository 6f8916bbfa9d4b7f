// Fibers on the bus loop: waits and wake-ups in order, time-outs by the
// clock, stacks of at least 64 KiB behind a guard page, and the exit path
// that lets every waiting fiber end.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/qfiber/looper.h"
#include "platform/qfiber/sync.h"

namespace {

long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Gives each test its own temporary root directory and a fresh loop. The environment is set before
// the loop is constructed, and the loop is deleted before its directory is removed.
class FiberLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfiber.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_SERVICE", "200", 1);
    loop_ = new fb::MultifiberLooper();
  }
  void TearDown() override {
    delete loop_;
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Runs the loop pass by pass until cond holds. The condition is tested before the clock, so one
  // that already holds succeeds without a pass.
  template <class F>
  bool pumpUntil(F cond, int ms = 5000) {
    long long end = nowMs() + ms;
    while (!cond()) {
      if (nowMs() > end) return false;
      loop_->runner().runOnce(10);
    }
    return true;
  }
  std::string root_;
  fb::MultifiberLooper* loop_ = nullptr;
};

// Both fibers run up to their wait inside runInFiber, so a1 and b1 are there before the loop has
// run at all. The later steps follow the order in which the fibers began to wait.
TEST_F(FiberLoop, WorkRunsAtOnceUntilItWaitsAndResumesWhenNotified) {
  fb::Sync sync;
  std::vector<std::string> steps;
  loop_->runInFiber([&]() {
    steps.push_back("a1");
    bool ok = sync.wait();
    steps.push_back(ok ? "a2" : "a-failed");
  });
  loop_->runInFiber([&]() {
    steps.push_back("b1");
    sync.wait();
    steps.push_back("b2");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(loop_->liveFibers(), 2u);
  sync.notifyAll();
  // The wake-up runs from the loop, not inside notifyAll.
  EXPECT_EQ(steps.size(), 2u);
  ASSERT_TRUE(pumpUntil([&] { return loop_->liveFibers() == 0; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

TEST_F(FiberLoop, WaitForGivesUpAtItsDeadlineAndSeesTheConditionOnNotice) {
  fb::Sync sync;
  bool flag = false;
  // The value -1 marks a wait that has not returned; the fiber overwrites it with a time of 0 or
  // more, which ends the pumping.
  long long took = -1;
  bool got = true;
  loop_->runInFiber([&]() {
    long long t0 = nowMs();
    got = fb::waitFor(sync, [&] { return flag; }, 300);
    took = nowMs() - t0;
  });
  ASSERT_TRUE(pumpUntil([&] { return took >= 0; }));
  EXPECT_FALSE(got);
  EXPECT_GE(took, 300);

  bool got2 = false;
  loop_->runInFiber([&]() { got2 = fb::waitFor(sync, [&] { return flag; }, 20000); });
  // A notice without the condition keeps it waiting.
  sync.notifyAll();
  // A condition that is false throughout just runs the loop for about 50 ms, so the expected false
  // result is ignored.
  pumpUntil([] { return false; }, 50);
  EXPECT_EQ(loop_->liveFibers(), 1u);
  flag = true;
  sync.notifyAll();
  ASSERT_TRUE(pumpUntil([&] { return loop_->liveFibers() == 0; }));
  EXPECT_TRUE(got2);
}

// Each fiber adds its letter at once and yields, which gives "xy" before the loop runs; two more
// rounds make "xyxyxy". The letter is captured by value because the loop variable changes while
// the fibers live on.
TEST_F(FiberLoop, YieldLetsOtherFibersRunInTurn) {
  std::string order;
  for (char c : std::string("xy"))
    loop_->runInFiber([&, c]() {
      for (int i = 0; i < 3; ++i) {
        order += c;
        loop_->yield();
      }
    });
  ASSERT_TRUE(pumpUntil([&] { return loop_->liveFibers() == 0; }));
  EXPECT_EQ(order, "xyxyxy");
}

TEST_F(FiberLoop, StacksAreAtLeast64KiBAndHoldStreamOutput) {
  fb::Fiber small([] {}, 4096);
  ASSERT_TRUE(small.ok());
  EXPECT_GE(small.stackSize(), size_t(64 * 1024));
  std::string out;
  // The work does not wait, so out is filled when runInFiber returns. The 24 KiB buffer alone
  // exceeds the 4096 bytes asked for; its text is 24576 - 1 = 24575 characters long.
  loop_->runInFiber(
      [&]() {
        char buf[24 * 1024];
        memset(buf, 'z', sizeof buf);
        buf[sizeof buf - 1] = 0;
        std::ostringstream os;
        os << "value " << 3.25 << " " << strlen(buf) << " " << std::hex << 255;
        out = os.str();
      },
      4096);
  EXPECT_EQ(out, "value 3.25 24575 ff");
}

// Deep recursion runs into the guard page and faults at once (under the
// sanitizer, its stack-overflow report ends the process).
int deep(int n) {
  // The volatile pad is read after the inner call returns, so each level keeps its own frame of
  // over 1 KiB.
  volatile char pad[1024];
  pad[0] = char(n);
  return n > 0 ? deep(n + 1) + pad[0] : 0;
}

// The overflow happens in a forked child, so the test process survives it. If nothing faults, the
// child exits with 0 and the test fails; if it hangs, the alarm ends it with SIGALRM, which does
// not count as a fault.
TEST_F(FiberLoop, OverflowHitsTheGuardPage) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    fb::Fiber f([] { deep(1); });
    f.resume();
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  bool faulted = (WIFSIGNALED(st) && (WTERMSIG(st) == SIGSEGV || WTERMSIG(st) == SIGBUS)) ||
                 (WIFEXITED(st) && WEXITSTATUS(st) != 0);
  EXPECT_TRUE(faulted) << "status " << st;
  EXPECT_FALSE(WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM);
}

// Each fiber counts twice: once when its first wait fails, and once when a second wait without a
// time limit still returns false.
TEST_F(FiberLoop, ExitPathEndsEveryWaitingFiber) {
  fb::Sync sync;
  int failed = 0, ended = 0;
  for (int i = 0; i < 3; ++i)
    loop_->runInFiber([&]() {
      if (!sync.wait()) ++failed;
      // A wait after the exit path began fails at once.
      if (!fb::waitFor(sync, [] { return false; }, 0)) ++ended;
    });
  loop_->runner().addTimer(1, [&]() { loop_->leave(); });
  loop_->run();
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(loop_->liveFibers(), 0u);
}

}  // namespace
