// When the real vorlink leaves by itself (idle leaving on): without entries
// 10 s after its last request; never while it has one; 10 s after the last
// entry is removed, which also gives the channel back to portman.
#include <sys/wait.h>
#include <time.h>

#include "services/vorlink/tests/vorlink_env.h"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool running(vltest::Env& env) {
  if (env.vorlink <= 0) return false;
  if (waitpid(env.vorlink, nullptr, WNOHANG) == env.vorlink) {
    env.vorlink = -1;
    return false;
  }
  return true;
}

// Seconds from `since` until vorlink left by itself (negative: it did not).
double leftAfter(vltest::Env& env, double since) {
  if (!pmtest::waitFor([&] { return !running(env); }, 120000)) return -1;
  return now() - since;
}

TEST(VorlinkLeave, IdleWithoutEntriesLeavesNeverWithOneAndAgainAfterTheLastGoes) {
  vltest::Env held, idle;
  held.vorEnv.push_back("ZL_NOLEAVE=0");
  idle.vorEnv.push_back("ZL_NOLEAVE=0");
  ASSERT_TRUE(held.start()) << held.why;
  unsigned id = 0, port = 0;
  ASSERT_TRUE(held.addEntry({"u32:1=1"}, &id, &port)) << held.why;
  ASSERT_TRUE(idle.start()) << idle.why;
  double took = leftAfter(idle, now());
  ASSERT_GT(took, 0) << "without entries vorlink did not leave\n" << idle.vlog();
  EXPECT_GE(took, 7.0) << "left before 10 s";
  // The one with an entry has been idle at least as long.
  usleep(6000 * 1000);
  ASSERT_TRUE(running(held)) << "vorlink with an entry left\n" << held.vlog();

  held.zcon({"168,1", "remove", "u32:STD_ID=" + std::to_string(id)});
  double t1 = now();
  EXPECT_EQ(pmtest::field(held.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"\"");
  took = leftAfter(held, t1);
  EXPECT_GT(took, 0) << "after its last entry vorlink did not leave\n" << held.vlog();
  if (took > 0) {
    EXPECT_GE(took, 7.0);
  }
}

}  // namespace
