// startguard over fixture roots: the device mode, the start counter, the
// watchdog modules, the reboot markers and the sweep, each run as the
// program runs at boot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "platform/qmsg/keys.h"
#include "tools/startguard/tests/guard_env.h"
#include "tools/startguard/device_mode.h"

namespace {

using sgt::Root;

// With modeId at -1, field 10 is left out, so a case can tell a stored mode 0 from a mode that was
// not stored.
zl::message msgOf(std::initializer_list<std::pair<unsigned, bool>> bools, int modeId = -1) {
  zl::message m;
  for (auto& b : bools) m.set(zl::bool_id(b.first), b.second);
  if (modeId >= 0) m.set(zl::u32_id(10), unsigned(modeId));
  return m;
}

// One character per switch, so character i stands for switch 12 + i: "10001100010001000" has ones
// at 0, 4, 5, 9 and 13, which are switches 12, 16, 17, 21 and 25.
std::string switches(const zl::OMXMode& v) {
  std::string s;
  for (unsigned n = 12; n <= 28; ++n) s += v.switchOn(n) ? '1' : '0';
  return s;
}

// Each case seeds the stored message, runs the program once and checks both the message it stored
// back and the value worked out from it.
TEST(StartGuard, DeviceModeCases) {
  struct Case {
    const char* what;
    bool stored;           // a message is stored
    zl::message current;   // its field 1
    bool hasPending;
    zl::message pending;   // its field 2
    bool applyNow;
    bool softReboot;
    // expected
    zl::message wantCurrent;
    bool wantPendingKept;  // fields 2/3 still stored
    const char* wantSwitches;  // 12..28
    int wantFlagged;
  };
  // A pending mode id starts the mode afresh: the stored false for 16 and 12 is gone and both read
  // 1 again, while the flag, bool 11, stays. A pending false for 11 removes it instead of storing
  // false. In the case saved for another reason the current message lacks a mode id, so mode 0 is
  // written and the pending change is dropped unapplied: switch 13 still reads 1.
  const Case cases[] = {
      {"no stored message", false, {}, false, {}, false, false, msgOf({}, 0), false, "11111111111111110", 0},
      {"mode id 1 replaces the mode, keeps the flag", true, msgOf({{11, true}, {16, false}, {12, false}}, 0), true,
       msgOf({}, 1), false, false, msgOf({{11, true}}, 1), false, "10001100010001000", 1},
      {"change clears the flag", true, msgOf({{11, true}}, 0), true, msgOf({{11, false}, {14, false}}), false, false,
       msgOf({{14, false}}, 0), false, "11011111111111110", 0},
      {"soft reboot holds the change back", true, msgOf({}, 0), true, msgOf({{13, false}}), false, true,
       msgOf({}, 0), true, "11111111111111110", 0},
      {"apply now merges after a soft reboot", true, msgOf({}, 0), true, msgOf({{13, false}}), true, true,
       msgOf({{13, false}}, 0), false, "10111111111111110", 0},
      {"soft reboot, saved for another reason", true, msgOf({}), true, msgOf({{13, false}}), false, true,
       msgOf({}, 0), false, "11111111111111110", 0},
      {"another mode id has no table", true, msgOf({}, 7), false, {}, false, false, msgOf({}, 7), false,
       "11111111111111110", 0},
      {"switch 28 set on", true, msgOf({{28, true}, {20, false}}, 0), false, {}, false, false,
       msgOf({{28, true}, {20, false}}, 0), false, "11111111011111111", 0},
  };
  for (const Case& c : cases) {
    Root r;
    if (c.stored) {
      zl::message m;
      m.set(sg::MODE_CURRENT, c.current);
      if (c.hasPending) m.set(sg::MODE_PENDING, c.pending);
      if (c.applyNow) m.set(sg::MODE_APPLY_NOW, true);
      ASSERT_TRUE(zl::OMXMode::saveMsg(m));
    }
    if (c.softReboot) r.put("/rw/REBOOT", "");
    ASSERT_EQ(r.run(), 0) << c.what;
    EXPECT_EQ(r.output(), "") << c.what;
    bool ok = false;
    // Loading must succeed in the first case too, where nothing was stored before the run: the
    // program itself writes mode 0.
    zl::message m = zl::OMXMode::loadMsg(&ok);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_TRUE(m.get(sg::MODE_CURRENT) == c.wantCurrent) << c.what << "\n" << m.dump2().c_str();
    EXPECT_EQ(m.has(sg::MODE_PENDING), c.wantPendingKept) << c.what;
    zl::OMXMode v = r.value();
    EXPECT_EQ(switches(v), c.wantSwitches) << c.what;
    EXPECT_EQ(v.flagged, c.wantFlagged) << c.what;
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[19], 255);
  }
}

TEST(StartGuard, ModeOneDefaults) {
  Root r;
  zl::message m;
  m.set(sg::MODE_CURRENT, msgOf({}, 1));
  zl::OMXMode::saveMsg(m);
  ASSERT_EQ(r.run(), 0);
  zl::OMXMode v = r.value();
  for (unsigned n : {12u, 16u, 17u, 21u, 25u}) EXPECT_TRUE(v.switchOn(n)) << n;
  for (unsigned n : {13u, 14u, 15u, 18u, 19u, 20u, 22u, 23u, 24u, 26u, 27u, 28u}) EXPECT_FALSE(v.switchOn(n)) << n;
  // The bytes the other programs read: 5 = switch 15, 13 = switch 23.
  EXPECT_EQ(v[5], 0);
  EXPECT_EQ(v[13], 0);
}

// The four combinations show that each marker sets its own field and leaves the other alone. Only
// presence counts, as one marker file holds a byte and the other is empty. Both must be gone
// afterwards, or the next start would report the same reboot again.
TEST(StartGuard, RebootMarkersAndWatchdogs) {
  struct Case {
    bool soft, noping;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    Root r;
    if (c.soft) r.put("/rw/REBOOT", "x");
    if (c.noping) r.put("/rw/NOPING_REBOOT", "");
    r.put("/ram/insmod.refuse", "drivers/char/vt1211wdt.ko\n");
    ASSERT_EQ(r.run(), 0);
    zl::OMXMode v = r.value();
    EXPECT_EQ(v.softReboot, c.soft ? 1 : 0);
    EXPECT_EQ(v.nopingReboot, c.noping ? 1 : 0);
    EXPECT_FALSE(sgt::exists(r.dir + "/rw/REBOOT"));
    EXPECT_FALSE(sgt::exists(r.dir + "/rw/NOPING_REBOOT"));
    // Every module is tried in order, a refused one does not stop the rest.
    EXPECT_EQ(sgt::slurp(r.dir + "/ram/insmod.log"),
              "drivers/char/vt1211wdt.ko \n"
              "kernel/arch/x86/platform/scx200/scx200.ko \n"
              "drivers/watchdog/scx200_wdt.ko \n"
              "kernel/drivers/watchdog/wdat_wdt.ko \n"
              "kernel/drivers/watchdog/softdog.ko \n");
  }
}

// The counter is eight bytes, low byte first, and a start adds 1. A short file counts as if padded
// with zeros: 01 02 03 is 0x030201 and becomes 0x030202. Of the longer file only the first eight
// bytes count, and the rest is cut off.
TEST(StartGuard, StartCounter) {
  struct Case {
    const char* what;
    bool present;
    std::string bytes;
    uint64_t want;
  };
  const Case cases[] = {
      {"missing", false, "", 1},
      {"empty", true, "", 1},
      {"short file", true, std::string("\x01\x02\x03", 3), 0x030202},
      {"full", true, std::string("\xff\x00\x00\x00\x00\x00\x00\x01", 8), 0x0100000000000100ull},
      {"longer file", true, std::string("\x05\0\0\0\0\0\0\0junk", 12), 6},
      {"wraps", true, std::string(8, '\xff'), 0},
  };
  for (const Case& c : cases) {
    Root r;
    if (c.present) r.put("/rw/startcount", c.bytes);
    ASSERT_EQ(r.run(), 0) << c.what;
    std::string now = sgt::slurp(r.dir + "/rw/startcount");
    ASSERT_EQ(now.size(), 8u) << c.what;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (unsigned char)now[i];
    EXPECT_EQ(v, c.want) << c.what;
    EXPECT_EQ(r.value().startCount, c.want) << c.what;
    struct stat st;
    ASSERT_EQ(stat((r.dir + "/rw/startcount").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
  }
  // A counter that cannot be written still counts in the value.
  Root r;
  chmod((r.dir + "/rw").c_str(), 0555);
  r.put("/rw/startcount", "");
  // Without write permission on the directory neither put nor the program can create the file, so
  // the count starts from a missing file. Root is exempt from such permission checks, so the run
  // is skipped for it.
  if (geteuid() != 0) {
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(r.value().startCount, 1u);
  }
}

// Kills the program at random moments and checks that the file then holds either the old count or
// the next one, in full. A write in place that was cut short could leave a wrong size or a mixed
// value.
TEST(StartGuard, StartCounterSurvivesSigkillAnywhere) {
  Root r;
  std::string prog = std::string(OMB_BUILD_DIR) + "/bin/startguard";
  std::mt19937 rng(42);
  uint64_t last = 0;
  unsigned killed = 0;
  for (int round = 0; round < 150; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZL_CPUID_HYPERVISOR", "1", 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(prog.c_str(), "startguard", (char*)nullptr);
      _exit(127);
    }
    usleep(rng() % 40000);
    // The child is not yet waited for, so its pid cannot have been reused even if it has already
    // finished.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFSIGNALED(st)) ++killed;
    std::string now = sgt::slurp(r.dir + "/rw/startcount");
    if (last == 0 && now.empty()) continue;  // killed before the first count
    ASSERT_EQ(now.size(), 8u) << "round " << round;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (unsigned char)now[i];
    ASSERT_TRUE(v == last || v == last + 1) << "round " << round << ": " << last << " -> " << v;
    last = v;
  }
  // Both guard against an empty pass: some runs must have been cut short and some must have
  // counted.
  EXPECT_GT(killed, 0u);
  EXPECT_GT(last, 0u);
}

}  // namespace
