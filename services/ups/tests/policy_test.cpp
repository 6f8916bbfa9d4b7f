// The power policy over one UPS object: the time left (key 32), when the
// power-down runs, the power-state file and the request to [24] (a fake
// system service recording command 5).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/qmsg/util.h"
#include "services/ups/policy.h"
#include "services/ups/tests/ups_env.h"
#include "services/ups/ups.h"

namespace {

using namespace ups;

// One row of inputs and the seconds runtimeLeft() should give. An offline of 0 and a minRuntime of
// RUNTIME_NONE each switch their limit off.
struct LeftCase {
  const char* name;
  bool onLine;
  uint32_t secondsOnBattery;  // 0 = on line
  uint32_t offline;           // key 19
  uint32_t minRuntime;        // key 33
  uint32_t runtime;           // value 23, 0 = unknown
  uint32_t want;
};

// Two limits are checked: offline minus the time on battery, and run time minus the minimum, both
// stopping at 0. In the last row they give 300 - 100 = 200 and 200 - 120 = 80, and the smaller one
// wins.
TEST(UpsPolicy, RuntimeLeft) {
  const LeftCase cases[] = {
      {"on line", true, 0, 300, 120, 900, RUNTIME_NONE},
      {"on line with a moment", true, 50, 300, RUNTIME_NONE, 0, RUNTIME_NONE},
      {"100 s of 300", false, 100, 300, RUNTIME_NONE, 0, 200},
      {"past the offline time", false, 400, 300, RUNTIME_NONE, 0, 0},
      {"no limit at all", false, 100, 0, RUNTIME_NONE, 900, RUNTIME_NONE},
      {"run time below the minimum", false, 10, 0, 120, 90, 0},
      {"run time above the minimum", false, 10, 0, 120, 900, 780},
      {"unknown run time", false, 10, 0, 120, 0, RUNTIME_NONE},
      {"the smaller part", false, 100, 300, 120, 200, 80},
  };
  for (const LeftCase& c : cases) {
    Ups u;
    // On-line rows leave the key unset, so they also check that a UPS with no reported state
    // counts as on line.
    if (!c.onLine) u.values.set(K_ON_LINE, false);
    u.onBatterySince = c.secondsOnBattery ? zl::getUptime() - c.secondsOnBattery : 0;
    if (c.onLine && c.secondsOnBattery) u.onBatterySince = zl::getUptime() - c.secondsOnBattery;
    u.offline = c.offline;
    u.minRuntime = c.minRuntime;
    // A run time of 0 in the table leaves the value absent, which must not be read as an empty
    // battery.
    if (c.runtime) u.values.set(K_RUNTIME, c.runtime);
    uint32_t left = runtimeLeft(u, false);
    // The uptime may move by a second between setting and reading.
    if (c.want == RUNTIME_NONE || c.want == 0)
      EXPECT_EQ(left, c.want) << c.name;
    else
      EXPECT_NEAR(double(left), double(c.want), 1.0) << c.name;
    // Key 32 is published only when a limit applies.
    zl::message m;
    u.save(m, 5);
    // Zero seconds left still counts as a limit, so the key has to be present then.
    EXPECT_EQ(m.has(K_LEFT), left != RUNTIME_NONE) << c.name;
  }
}

// Gives each test a fake system service and a bus client, so that the power-downs requested by
// powerAction() can be counted.
class PowerAction : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSystem();
    loop = new zl::Looper;
    loop->addHandler(1, &client);
    u.bus = &client;
  }
  void TearDown() override {
    // The handler is a member and outlives the looper, so it is taken out before the looper is
    // deleted.
    loop->removeHandler(1);
    delete loop;
  }
  std::string powerFile() { return upstest::readText(env.path("/ram/POWER")); }
  upstest::Env env;
  zl::Looper* loop = nullptr;
  zl::Handler client;
  // Declared after client, and so destroyed before it, because u.bus points there.
  Ups u;
};

TEST_F(PowerAction, RunsAtZeroAndWritesTheFile) {
  u.port = USB_PORT_BASE;
  u.portText = "/dev/usb/hiddev0";
  u.values.set(K_ON_LINE, false);
  u.offline = 300;
  // 100 s of 300 leave 200, so neither a request nor a file is expected; 301 s further down is
  // just past the limit.
  u.onBatterySince = zl::getUptime() - 100;
  powerAction(u, false);
  EXPECT_EQ(env.powerDowns(), 0u);
  EXPECT_EQ(powerFile(), "");
  u.onBatterySince = zl::getUptime() - 301;
  powerAction(u, false);
  EXPECT_EQ(env.powerDowns(), 1u);
  EXPECT_EQ(powerFile(), "usb /dev/usb/hiddev0\n");
  struct stat st;
  ASSERT_EQ(stat(env.path("/ram/POWER").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The action repeats while the condition holds; each time the file is
  // replaced whole (a new file renamed over it), never rewritten in place.
  struct stat before;
  ASSERT_EQ(stat(env.path("/ram/POWER").c_str(), &before), 0);
  powerAction(u, false);
  EXPECT_EQ(env.powerDowns(), 2u);
  ASSERT_EQ(stat(env.path("/ram/POWER").c_str(), &st), 0);
  // The old file still exists while its replacement is written, so a rename must show a different
  // inode number, whereas rewriting in place would keep it.
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(powerFile(), "usb /dev/usb/hiddev0\n");
  EXPECT_NE(access(env.path("/ram/POWER.tmp").c_str(), F_OK), 0);
}

// A run time of 90 s is already under the minimum of 120, so one second on battery is enough. The
// port number below USB_PORT_BASE selects the word "serial" in the file.
TEST_F(PowerAction, SerialFileAndMinimumRuntime) {
  u.port = 3;
  u.portText = "/dev/ttyS1";
  u.values.set(K_ON_LINE, false);
  u.values.set(K_RUNTIME, 90u);
  u.minRuntime = 120;
  u.onBatterySince = zl::getUptime() - 1;
  powerAction(u, false);
  EXPECT_EQ(env.powerDowns(), 1u);
  EXPECT_EQ(powerFile(), "serial /dev/ttyS1\n");
}

// The low-battery event, passed as true, powers down only on battery with neither limit set. With
// a limit set the event alone does nothing: 5 s of 300 leave 295, and a minimum without a known
// run time gives no time left to act on.
TEST_F(PowerAction, LowBatteryEvent) {
  u.port = USB_PORT_BASE;
  u.portText = "/dev/usb/hiddev0";
  struct Case {
    const char* name;
    bool onBattery;
    uint32_t offline, minRuntime;
    bool runs;
  } cases[] = {
      {"on line", false, 0, RUNTIME_NONE, false},
      {"offline limit set", true, 300, RUNTIME_NONE, false},
      {"minimum run time set", true, 0, 60, false},
      {"no limit, on battery", true, 0, RUNTIME_NONE, true},
  };
  // The service's count runs on through the rows, so the expected value is a running sum.
  unsigned expected = 0;
  for (const Case& c : cases) {
    // The rows share one UPS object, so each has to set all four inputs again.
    u.values.set(K_ON_LINE, !c.onBattery);
    u.onBatterySince = c.onBattery ? zl::getUptime() - 5 : 0;
    u.offline = c.offline;
    u.minRuntime = c.minRuntime;
    powerAction(u, true);
    expected += c.runs;
    EXPECT_EQ(env.powerDowns(), expected) << c.name;
  }
}

TEST_F(PowerAction, UnwritableFileStillPowersDown) {
  u.port = 3;
  u.portText = "/dev/ttyS1";
  u.values.set(K_ON_LINE, false);
  // Ten seconds on battery against a limit of one leave nothing, so the action is due and only the
  // file write can fail.
  u.offline = 1;
  u.onBatterySince = zl::getUptime() - 10;
  // /ram/POWER cannot be replaced: a directory holds its place.
  env.mkdirs("/ram/POWER/x");
  powerAction(u, false);
  EXPECT_EQ(env.powerDowns(), 1u);
}

}  // namespace
