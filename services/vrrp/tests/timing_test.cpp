// Timing and election rules, as tables of cases.
#include <gtest/gtest.h>
#include <string.h>

#include "services/vrrp/tests/addr_text.h"
#include "services/vrrp/timing.h"

using namespace vrrp;

namespace {
using vrrptest::ip4;
}  // namespace

// Intervals and results are hundredths of a second, and integer division rounds each one down. In
// version 2 an interval of 250 becomes 200, the skew at priority 100 is 15600 / 256 = 60, and
// master-down is 3 * 200 + 60 = 660. The last two rows give the same results because 4096 is
// capped at 4095 before any other arithmetic.
TEST(Timing, Table) {
  struct Case {
    unsigned version, priority, interval, advert, skew, masterDown;
  } cases[] = {
      {2, 100, 100, 100, 60, 360},   {2, 100, 50, 100, 60, 360},   {2, 100, 250, 200, 60, 660},
      {2, 255, 100, 100, 0, 300},    {2, 1, 100, 100, 99, 399},    {3, 200, 300, 300, 65, 965},
      {3, 100, 100, 100, 60, 360},   {3, 255, 10, 10, 0, 30},      {3, 1, 4095, 4095, 4079, 16364},
      {3, 1, 4096, 4095, 4079, 16364},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advertisementInterval(c.version, c.interval), c.advert) << c.version << "/" << c.interval;
    EXPECT_EQ(skewTime(c.version, c.priority, c.interval), c.skew) << c.version << "/" << c.priority;
    EXPECT_EQ(masterDownInterval(c.version, c.priority, c.interval), c.masterDown)
        << c.version << "/" << c.priority << "/" << c.interval;
  }
}

TEST(Election, MasterYields) {
  struct Case {
    unsigned own, p;
    const char *ownAddr, *sender;
    bool yields;
  } cases[] = {
      {100, 100, "10.0.0.1", "10.0.0.2", true},     // equal priority, greater sender
      {100, 100, "10.0.0.1", "10.0.0.0", false},    // equal priority, lower sender
      {100, 101, "10.0.0.9", "10.0.0.1", true},     // higher priority wins whatever the address
      {101, 100, "10.0.0.1", "10.0.0.9", false},
      {100, 100, "9.255.255.255", "10.0.0.0", true},  // addresses compare as numbers, not bytes
      {100, 100, "10.0.1.0", "10.0.0.255", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(masterYields(c.own, c.p, ip4(c.ownAddr), ip4(c.sender)), c.yields) << c.ownAddr << " " << c.sender;
  IPAddr6 a{}, b{};
  // Gives fe80::1 and fe80::2, which differ only in the last byte, so the comparison has to reach
  // the end.
  a.b[0] = b.b[0] = 0xfe, a.b[1] = b.b[1] = 0x80, a.b[15] = 1, b.b[15] = 2;
  EXPECT_TRUE(masterYields6(100, 100, a, b));
  EXPECT_FALSE(masterYields6(100, 100, b, a));
  EXPECT_TRUE(masterYields6(100, 200, b, a));
}

// The first row is the sole case that lets the timer run out. Each later row changes one input of
// it, showing that every condition is needed.
TEST(Election, BackupPreempts) {
  struct Case {
    bool preempt, sync;
    unsigned own, p;
    bool restarts;
  } cases[] = {
      {true, false, 150, 100, false},  // lets the timer run out and takes over
      {true, true, 150, 100, true},    // with sync it keeps the master
      {false, false, 150, 100, true},
      {true, false, 100, 100, true},
      {true, false, 50, 100, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(backupRestartsTimer(c.preempt, c.sync, c.own, c.p), c.restarts) << c.preempt << c.sync << c.own;
}

// The first byte 00 becomes 02 and ff:fe goes into the middle, giving 0200:5eff:fe00:022a after
// the prefix.
TEST(Addresses, VirtualLinkLocal) {
  IPAddr6 a = linkLocalOf(MacAddr{{0, 0, 0x5e, 0, 2, 0x2a}});
  EXPECT_EQ(std::string(a.str(false).c_str()), "fe80::200:5eff:fe00:22a");
}
