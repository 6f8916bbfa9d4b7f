// The test clock: a program started with ZL_TEST_CLOCK follows the offsets
// in the file, while it runs; timers of the runner fire when the clock is
// moved past them, long before their real time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/qmsg/runner.h"
#include "platform/qmsg/testclock.h"
#include "platform/qmsg/util.h"

TEST(TestClock, OffsetsMoveJiffiesWallClockAndTimers) {
  char tmpl[] = "/tmp/testclock.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/clock";
  ASSERT_TRUE(zl::setTestClock(file.c_str(), 0, 0));
  setenv("ZL_TEST_CLOCK", file.c_str(), 1);
  ASSERT_TRUE(zl::testClockActive());

  uint32_t j0 = zl::getJiffies();
  time_t w0 = zl::wallTime();
  ASSERT_TRUE(zl::setTestClock(file.c_str(), 3600 * 1000, 86400));
  EXPECT_GE(zl::getJiffies() - j0, 360000u);
  EXPECT_LT(zl::getJiffies() - j0, 360000u + 500);
  EXPECT_GE(zl::wallTime() - w0, 86400);
  EXPECT_LT(zl::wallTime() - w0, 86400 + 5);

  // A timer of a day fires once the clock is moved a day on.
  zl::ThinRunner runner;
  bool fired = false;
  runner.addTimer(8640000, [&] { fired = true; });
  runner.runOnce(0);
  EXPECT_FALSE(fired);
  ASSERT_TRUE(zl::setTestClock(file.c_str(), (3600 + 86400) * 1000ll + 10, 86400));
  auto start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) runner.runOnce(1000);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // the sleep is capped
  unsetenv("ZL_TEST_CLOCK");
  std::string rm = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(system(rm.c_str()), 0);
}
