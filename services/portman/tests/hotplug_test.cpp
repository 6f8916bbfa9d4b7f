// USB serial hot-plug through hotplugsim's notices (command 0xD0001): the
// manager runs in a mount namespace whose /sys is a tmpfs holding a fake
// tree (tty class links for the device numbers, the interface's driver
// link); the fake network service [20] and system service [24] are
// faketable processes whose write logs show the registrations.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/kstub/tty_lines.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"
#include "services/portman/tests/portman_env.h"

namespace {

using pmtest::Env;
using pmtest::field;

// The alias stops one digit short of the interface number. addLine appends that digit, so
// interface 2 ends in "in02"; the stored records below append "0" themselves.
const char* kModem = "usb:v12D1p1506d0102dc00dsc00dp00icFFisc02ip12in0";

class Hotplug : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace and mknod";
    ASSERT_TRUE(env.setUp({})) << env.why;
    sys = env.root + "/fakesys";
    // Minors 0 to 3 of major 188 cover the device numbers that the notices with fixed numbers use.
    // 1:3 is linked to the mem class instead, which is what the refusal test relies on.
    for (unsigned m = 0; m < 4; ++m) ttyClass(188, m);
    link(sys + "/dev/char/1:3/subsystem", "../../../class/mem");
    // The link sits under the sys= path that addLine sends, and its target ends in the driver name
    // that the modem test expects in field 0x23. The target itself is not created; only the link
    // text is there to be read.
    link(sys + "/devices/usb1/1-1/1-1:1.0/ttyUSB0/device/driver", "../../../../../bus/usb-serial/drivers/option1");
    env.fakeSys = sys;
  }
  void TearDown() override {
    pmtest::kill9(fake20);
    pmtest::kill9(fake24);
  }
  void link(const std::string& at, const std::string& target) {
    // mkdir -p builds the parent directories first, since ln does not. With -n an existing link to
    // a directory is replaced itself, where ln would otherwise put the new link inside that
    // directory.
    std::string cmd = "mkdir -p \"$(dirname '" + at + "')\" && ln -sfn '" + target + "' '" + at + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void ttyClass(unsigned maj, unsigned min) {
    link(sys + "/dev/char/" + std::to_string(maj) + ":" + std::to_string(min) + "/subsystem", "../../../class/tty");
  }
  // The fake services [20] and [24]; their write logs have a line per add.
  void startFakes() {
    pmtest::writeText(env.root + "/f20.json",
                      "{\"service\": 20, \"tables\": [{\"handler\": 0}]}");
    pmtest::writeText(env.root + "/f24.json",
                      "{\"service\": 24, \"tables\": [{\"handler\": 15}]}");
    std::vector<std::string> e = {"OMBRELIX_ROOT=" + env.root, "ZL_NOLEAVE=1"};
    fake20 = pmtest::spawn({pmtest::bin("faketable"), "--fixture", env.root + "/f20.json", "--log",
                            env.root + "/w20.log"},
                           e, env.root + "/fake20.out");
    fake24 = pmtest::spawn({pmtest::bin("faketable"), "--fixture", env.root + "/f24.json", "--log",
                            env.root + "/w24.log"},
                           e, env.root + "/fake24.out");
    // spawn returns before the services are up, so this waits for both bus entries. A test that
    // calls startFakes before startPortman therefore has both registration targets in place when
    // the manager starts.
    ASSERT_TRUE(pmtest::waitFor(
        [&] {
          return access((env.root + "/ram/zlbus/20").c_str(), F_OK) == 0 &&
                 access((env.root + "/ram/zlbus/24").c_str(), F_OK) == 0;
        },
        15000));
  }
  // Runs a scenario; hotplugsim's output.
  std::string scenario(const std::string& text, int* rc = nullptr) {
    pmtest::writeText(env.root + "/scenario", text);
    std::string out = env.root + "/sim.out";
    pid_t pid = pmtest::spawn({pmtest::bin("hotplugsim"), env.root + "/scenario"}, {"OMBRELIX_ROOT=" + env.root},
                              out, false);
    int r = pmtest::waitExit(pid, 60000);
    if (rc) *rc = r;
    return pmtest::readText(out);
  }
  std::string statNode(const std::string& path) {
    // lstat looks at the node itself: a symbolic link to a device would show as "other" and not
    // pass for a node made by the manager.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    char buf[64];
    // The numbers are hexadecimal and the mode octal, so a 188:1 node with mode 0600 reads
    // "character special file bc:1 600".
    snprintf(buf, sizeof buf, "%s %x:%x %o", S_ISCHR(st.st_mode) ? "character special file" : "other",
             unsigned(major(st.st_rdev)), unsigned(minor(st.st_rdev)), unsigned(st.st_mode & 07777));
    return buf;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Counting "\n" gives the number of complete lines, which for the fakes' write logs is the
    // number of adds.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Nodes are named after the manager's port id and channel, not after the device's minor: channel
  // 2 of port 1 is ttyUSB1.2.
  std::string node(unsigned port, unsigned ch) {
    return env.root + "/dev/ttyUSB" + std::to_string(port) + "." + std::to_string(ch);
  }

  Env env;
  std::string sys;
  pid_t fake20 = -1, fake24 = -1;
};

// Each line has the same key, so notices for several interfaces belong to one device. addLine(2,
// 2) gives dev=188:2 and an alias ending in "in02"; `extra` goes last, before the newline that
// ends the notice.
std::string addLine(unsigned minor, unsigned iface, const char* extra = "") {
  return "add key=1-1 dev=188:" + std::to_string(minor) + " alias=" + kModem + std::to_string(iface) +
         " sys=/devices/usb1/1-1/1-1:1.0/ttyUSB0 f6=usb1 f7=1-1:1.0 " + extra + "\n";
}

TEST_F(Hotplug, ThreeInterfaceModemIsOnePortRegisteredOnce) {
  startFakes();
  ASSERT_TRUE(env.startPortman()) << env.why;
  int rc = -1;
  // All three interfaces arrive in one scenario, and hotplugsim prints one answer per notice,
  // hence the three "ok" lines expected below.
  std::string out = scenario(addLine(0, 0) + addLine(1, 1) + addLine(2, 2), &rc);
  ASSERT_EQ(rc, 0) << out << env.log();
  EXPECT_EQ(out, "ok\nok\nok\n");
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "1");
  std::string obj = env.zcon({"52,1", "getobj", "u32:STD_ID=1"});
  // Field 0x17 follows the channels that are present: 3 here, and 0 once all three interfaces are
  // unplugged below.
  EXPECT_EQ(field(obj, "0x17 u32"), "3") << obj;
  EXPECT_EQ(field(obj, "0x23 str"), "\"option1\"");
  EXPECT_EQ(field(obj, "0x3 u32"), "0");  // a USB modem keeps its speed
  // The expected text is the notice's f7 value, 1-1:1.0, with a dash in place of the colon.
  EXPECT_EQ(field(obj, "0x22 str"), "\"1-1-1.0\"");
  EXPECT_EQ(field(obj, "STD_INVALID bool"), "false");
  for (unsigned ch = 0; ch < 3; ++ch)
    EXPECT_EQ(statNode(node(1, ch)), "character special file bc:" + std::to_string(ch) + " 600") << ch;
  // Registration reaches the fake service on its own time after the notices are answered, so the
  // log is polled before its lines are counted.
  ASSERT_TRUE(pmtest::waitFor([&] { return count(pmtest::readText(env.root + "/w20.log"), "\n") >= 1; }, 10000));
  std::string w20 = pmtest::readText(env.root + "/w20.log");
  EXPECT_EQ(count(w20, "\n"), 1u) << w20;
  // The single registration carries the alias of interface 0, whose notice came first; the other
  // two interfaces add no line of their own.
  EXPECT_NE(w20.find(std::string(kModem) + "0"), std::string::npos) << w20;
  EXPECT_EQ(count(pmtest::readText(env.root + "/w24.log"), "\n"), 0u);

  // Acquiring channel 1 gives its node.
  std::string acq = env.zcon({"52,1", "1", "u32:STD_ID=1", "u32[]:29=1", "str:2=modem"});
  // The reply holds the node path in field 0x8 and the channel number in field 0x1f, which is 31
  // in decimal.
  EXPECT_NE(acq.find("0x8 str = \"" + node(1, 1) + "\""), std::string::npos) << acq;
  EXPECT_NE(acq.find("0x1f u32 = 1"), std::string::npos) << acq;

  // Unplugged, the port stays inactive without nodes; plugged again it
  // keeps its id and node names and is not registered again.
  out = scenario("remove key=1-1 dev=188:0\nremove key=1-1 dev=188:1\nremove key=1-1 dev=188:2\n", &rc);
  EXPECT_EQ(rc, 0) << out;
  for (unsigned ch = 0; ch < 3; ++ch) EXPECT_EQ(statNode(node(1, ch)), "missing");
  obj = env.zcon({"52,1", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(obj, "STD_INVALID bool"), "true");
  EXPECT_EQ(field(obj, "0x17 u32"), "0");
  // Only two of the three interfaces come back. The count must stay 1, which shows that the key
  // led to the stored port and no second one was made.
  scenario(addLine(0, 0) + addLine(1, 1));
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "1");
  EXPECT_EQ(statNode(node(1, 1)), "character special file bc:1 600");
  // A repeated registration would arrive late, so it gets time to show up before the log is
  // checked for still having one line.
  usleep(300 * 1000);
  EXPECT_EQ(count(pmtest::readText(env.root + "/w20.log"), "\n"), 1u);
}

TEST_F(Hotplug, ANonTtyNumberIsRefusedAndNoNodeIsMade) {
  ASSERT_TRUE(env.startPortman()) << env.why;
  // SetUp linked 1:3 to the mem class, so the number exists in the fake tree and is refused for
  // its class, not for a missing entry.
  std::string out = scenario("add key=9-9 dev=1:3 alias=usb:v1234p5678 sys=/devices/x\n");
  EXPECT_EQ(out, "error: not a tty device\n");
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "0");
  EXPECT_EQ(statNode(node(1, 0)), "missing");
  EXPECT_NE(env.log().find("is not a tty device"), std::string::npos);
  // Hot-plug notices need the system's policy bit.
  std::string z = env.zcon({"52", "0xd0001", "u32:SYS_POLICY=0", "str:4=9-9", "u64:3=" + std::to_string(makedev(188, 0))});
  // 188:0 does have the tty class link, so this refusal comes from the cleared policy bit and not
  // from the class check above.
  EXPECT_EQ(field(z, "SYS_ERRNO u32"), "0xfe0009 ERR_INUSE");
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "0");
}

TEST_F(Hotplug, RemovalUnlinksOnlyTheNodeItMade) {
  ASSERT_TRUE(env.startPortman()) << env.why;
  scenario(addLine(0, 0));
  ASSERT_EQ(statNode(node(1, 0)), "character special file bc:0 600");
  // Someone put a file of their own where the node was.
  ASSERT_EQ(unlink(node(1, 0).c_str()), 0);
  // A regular file now has the node's name. The removal has to notice that it is no longer the
  // device node it made, and leave it alone.
  pmtest::writeText(node(1, 0), "keep me");
  scenario("remove key=1-1 dev=188:0\n");
  EXPECT_EQ(pmtest::readText(node(1, 0)), "keep me");
  // The log line proves that the removal was carried out, so the file did not survive merely
  // because the notice was ignored.
  EXPECT_NE(env.log().find("\tremoved"), std::string::npos);
}

TEST_F(Hotplug, ProlificAdapterIsASerialConsole) {
  startFakes();
  ASSERT_TRUE(env.startPortman()) << env.why;
  scenario("add key=2-1 dev=188:3 alias=usb:v067Bp2303d0300dc00dsc00dp00icFFisc00ip00in00 sys=/devices/y\n");
  ASSERT_TRUE(pmtest::waitFor([&] { return count(pmtest::readText(env.root + "/w24.log"), "\n") >= 1; }, 10000));
  // The adapter gets a console speed of 115200, where the modem in the first test has 0.
  EXPECT_EQ(field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x3 u32"), "115200");
  // Waits before checking for absence: a wrong registration at [20] could come after the one at
  // [24] and would otherwise be missed.
  usleep(300 * 1000);
  EXPECT_EQ(count(pmtest::readText(env.root + "/w20.log"), "\n"), 0u);
}

TEST_F(Hotplug, AStoredPortRegistersAfterFiveSecondsUnlessAcquired) {
  startFakes();
  // Two stored ports from an earlier run, never registered.
  setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
  {
    // The store lives in a block of its own, so it is flushed and closed before the manager starts
    // and reads the same records.
    zl::Store st("/zelu/store/port_lock");
    for (unsigned id : {1u, 2u}) {
      zl::message rec;
      rec.set(zl::string_id(1), ("usb" + std::to_string(id)).c_str());
      // Field 28 must equal the key= of the notices below. Both ports share one alias, so the key
      // is what ties each notice to its stored port.
      rec.set(zl::string_id(28), ("key" + std::to_string(id)).c_str());
      rec.set(zl::string_id(22), (std::string(kModem) + "0").c_str());
      rec.set(zl::bool_id(27), false);
      ASSERT_TRUE(st.set(id, rec));
    }
    ASSERT_TRUE(st.flush());
  }
  ASSERT_TRUE(env.startPortman()) << env.why;
  scenario("add key=key1 dev=188:0 alias=" + std::string(kModem) + "0 sys=/devices/a\n" +
           "add key=key2 dev=188:1 alias=" + std::string(kModem) + "0 sys=/devices/b\n");
  // Port 2 is acquired at once: its registration is cancelled.
  int rc = -1;
  env.zcon({"52,1", "1", "u32:STD_ID=2", "str:2=modem"}, &rc);
  EXPECT_EQ(rc, 0);
  // Neither port may be registered yet: the delay for port 1 is still running when port 2 has been
  // acquired.
  EXPECT_EQ(count(pmtest::readText(env.root + "/w20.log"), "\n"), 0u);
  ASSERT_TRUE(pmtest::waitFor([&] { return count(pmtest::readText(env.root + "/w20.log"), "\n") >= 1; }, 15000))
      << env.log();
  // Both delays began at nearly the same time, so a registration of port 2 that was not cancelled
  // would appear within this pause and make the count 2.
  usleep(1500 * 1000);
  std::string w20 = pmtest::readText(env.root + "/w20.log");
  EXPECT_EQ(count(w20, "\n"), 1u) << w20;
  EXPECT_NE(w20.find("\"u32:0xc8\":1,"), std::string::npos) << w20;
}

TEST_F(Hotplug, DataFlowsThroughARedirectedNode) {
  // The node gets the pty's own number: opened, it gives EIO; the tty
  // stand-in opens the pty behind it.
  ASSERT_TRUE(env.addPty("modem")) << env.why;
  struct stat st;
  ASSERT_EQ(stat(env.dev("modem").c_str(), &st), 0);
  unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
  // SetUp covers major 188 only; without a class link for the pty's own number the notice would be
  // refused as not a tty.
  ttyClass(maj, min);
  std::string n = node(1, 0);
  env.extraEnv.push_back("OMB_KSTUB_TTY=" + n);
  std::string state = env.root + "/ram/kstub/tty" + n;
  std::string cmd = "mkdir -p \"$(dirname '" + state + "')\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  pmtest::writeText(state, "redirect " + env.dev("modem") + "\n");
  ASSERT_TRUE(env.startPortman()) << env.why;
  std::string out = scenario("add key=3-1 dev=" + std::to_string(maj) + ":" + std::to_string(min) +
                             " alias=usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00 sys=/devices/z noreg\n");
  ASSERT_EQ(out, "ok\n") << env.log();
  EXPECT_EQ(statNode(n), "character special file " + [&] {
    char b[32];
    snprintf(b, sizeof b, "%x:%x", maj, min);
    return std::string(b);
  }() + " 600");
  // The line set-up reached the pty through the node: 9600 for an adapter.
  EXPECT_NE(env.stty("modem").find("speed 9600 baud"), std::string::npos) << env.log();
  std::string acq = env.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=test"});
  ASSERT_EQ(field(acq, "0x8 str"), "\"" + n + "\"");
  setenv("OMB_KSTUB_TTY", n.c_str(), 1);
  setenv("OMBRELIX_ROOT", env.root.c_str(), 1);
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int fd = kstub::ttyOpen(n.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << strerror(errno);
  // This is the other end of the pty, so bytes written through the node come out here only if the
  // redirect works.
  int farFd = open(env.far("modem").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(farFd, 0);
  ASSERT_EQ(write(fd, "AT\r", 3), 3);
  char buf[8] = {0};
  ASSERT_TRUE(pmtest::waitFor([&] { return read(farFd, buf, sizeof buf) >= 3 || buf[0]; }, 5000));
  EXPECT_EQ(std::string(buf, 3), "AT\r");
  close(fd);
  close(farFd);
  // The environment belongs to the whole process, so a later test would otherwise inherit this
  // node path.
  unsetenv("OMB_KSTUB_TTY");
}

}  // namespace
