// Line settings applied by the real portman to pty ports, read back with
// `stty -F <pty> -a` after every set: the speed table (exact speeds only,
// a refused speed leaves the device as it was), sizes, parities, stop bits,
// flow modes, and the sets that must not touch the device.
#include "services/portman/tests/portman_env.h"

namespace {

using pmtest::Env;
using pmtest::field;
using pmtest::sttyHas;

struct SetCase {
  const char* what;
  std::vector<std::string> fields;  // zcon fields of the set
  const char* error;                // "" = accepted
  std::vector<std::string> stty;    // words stty shows afterwards
  bool framing = false;             // asks for 7 bits or parity
};

// Recent kernels keep a pty at CS8 without parity: tcsetattr refuses 7
// bits there (EINVAL, which the manager answers) and drops parity. Where
// the pty takes them, the words are read back.
bool framingWord(const std::string& w) {
  return w == "cs7" || w == "cs8" || w == "parenb" || w == "-parenb" || w == "parodd" || w == "-parodd";
}

bool ptyKeepsFraming(Env& env) {
  std::string cmd = "stty -F '" + env.dev("ttyS0") + "' cs7 2>/dev/null";
  int r = system(cmd.c_str());
  bool keeps = pmtest::sttyHas(env.stty("ttyS0"), "cs7");
  cmd = "stty -F '" + env.dev("ttyS0") + "' cs8 2>/dev/null";
  r = system(cmd.c_str());
  (void)r;
  return keeps;
}

class LineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.setUp({"ttyS0"})) << env.why;
    ASSERT_TRUE(env.startPortman()) << env.why;
  }
  std::string set(std::vector<std::string> fields, int* rc) {
    std::vector<std::string> args = {"52,1", "setobj", "u32:STD_ID=1"};
    args.insert(args.end(), fields.begin(), fields.end());
    return env.zcon(args, rc);
  }
  Env env;
};

TEST_F(LineSettings, NewPortOnTtySDefaultsTo9600EightNoneOneNoFlow) {
  std::string out = env.zcon({"52,1", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(out, "0x3 u32"), "9600");
  EXPECT_EQ(field(out, "0x4 u32"), "1");
  EXPECT_EQ(field(out, "0x5 u32"), "0");
  EXPECT_EQ(field(out, "0x6 u32"), "1");
  EXPECT_EQ(field(out, "0x7 u32"), "2");
  std::string s = env.stty("ttyS0");
  EXPECT_NE(s.find("speed 9600 baud"), std::string::npos) << s;
  for (const char* w : {"-cstopb", "-crtscts", "-ixon", "-ixoff"}) EXPECT_TRUE(sttyHas(s, w)) << w;
}

TEST_F(LineSettings, EachSetIsReadBackFromTheDevice) {
  const std::vector<SetCase> cases = {
      {"speed 19200", {"u32:3=19200"}, "", {"speed 19200 baud"}},
      {"speed 9600 kept", {"u32:3=9600"}, "", {"speed 9600 baud"}},
      {"speed 9601 refused", {"u32:3=9601"}, "specified port speed is not supported on this port",
       {"speed 9600 baud"}},
      {"speed 4000000 refused", {"u32:3=4000000"}, "specified port speed is not supported on this port",
       {"speed 9600 baud"}},
      {"speed 115200", {"u32:3=115200"}, "", {"speed 115200 baud"}},
      {"speed 3500000", {"u32:3=3500000"}, "", {"speed 3500000 baud"}},
      {"speed 50", {"u32:3=50"}, "", {"speed 50 baud"}},
      {"seven bits", {"u32:4=0"}, "", {"cs7"}, true},
      {"eight bits", {"u32:4=1"}, "", {"cs8"}},
      {"odd parity", {"u32:5=1"}, "", {"parenb", "parodd"}, true},
      {"even parity", {"u32:5=2"}, "", {"parenb", "-parodd"}, true},
      {"no parity", {"u32:5=0"}, "", {"-parenb", "-parodd"}},
      {"two stop bits", {"u32:6=2"}, "", {"cstopb"}},
      {"one stop bit", {"u32:6=1"}, "", {"-cstopb"}},
      {"rts/cts", {"u32:7=1"}, "", {"crtscts", "-ixon", "-ixoff"}},
      {"xon/xoff", {"u32:7=0"}, "", {"-crtscts", "ixon", "ixoff", "start = ^Q;", "stop = ^S;"}},
      {"no flow", {"u32:7=2"}, "", {"-crtscts", "-ixon", "-ixoff"}},
      {"all at once", {"u32:3=57600", "u32:6=2", "u32:7=1"}, "", {"speed 57600 baud", "cstopb", "crtscts"}},
      {"a refused speed keeps the rest too", {"u32:3=9601", "u32:6=1", "u32:7=2"},
       "specified port speed is not supported on this port", {"speed 57600 baud", "cstopb", "crtscts"}},
  };
  const bool framing = ptyKeepsFraming(env);
  for (const SetCase& c : cases) {
    int rc = -1;
    std::string out = set(c.fields, &rc);
    if (c.framing && !framing) {
      // Refused (7 bits: EINVAL) or taken and dropped by the pty (parity).
      if (rc != 0) {
        EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"specified port settings are not supported on this port\"")
            << c.what << "\n" << out;
      }
      std::string now = env.stty("ttyS0");
      EXPECT_TRUE(sttyHas(now, "cs8") && sttyHas(now, "-parenb")) << c.what;
      continue;
    }
    if (*c.error) {
      EXPECT_NE(rc, 0) << c.what;
      EXPECT_EQ(field(out, "SYS_ERRSTR str"), std::string("\"") + c.error + "\"") << c.what << "\n" << out;
    } else {
      EXPECT_EQ(rc, 0) << c.what << "\n" << out;
    }
    std::string s = env.stty("ttyS0");
    for (const std::string& w : c.stty) {
      if (!framing && framingWord(w)) continue;
      bool found = w.find(' ') != std::string::npos ? s.find(w) != std::string::npos : sttyHas(s, w);
      EXPECT_TRUE(found) << c.what << ": no '" << w << "' in\n" << s;
    }
  }
  // The table keeps the last accepted values.
  std::string got = env.zcon({"52,1", "getobj", "u32:STD_ID=1"});
  EXPECT_EQ(field(got, "0x3 u32"), "57600");
  EXPECT_EQ(field(got, "0x6 u32"), "2");
  EXPECT_EQ(field(got, "0x7 u32"), "1");
}

TEST_F(LineSettings, ASetThatChangesNothingLeavesTheDeviceAlone) {
  // Someone else changed the device; a set with the table's own values
  // answers at once and does not put them back.
  std::string cmd = "stty -F '" + env.dev("ttyS0") + "' 38400";
  ASSERT_EQ(system(cmd.c_str()), 0);
  int rc = -1;
  set({"u32:3=9600", "u32:7=2"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(env.stty("ttyS0").find("speed 38400 baud"), std::string::npos);
  EXPECT_EQ(env.log().find("changing channel: " + env.dev("ttyS0") + "\nchanging"), std::string::npos);
}

TEST_F(LineSettings, AHeldPortRefusesChanges) {
  int rc = -1;
  env.zcon({"52,1", "1", "u32:STD_ID=1", "str:2=UPS"}, &rc);
  ASSERT_EQ(rc, 0);
  std::string out = set({"u32:3=19200"}, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(field(out, "SYS_ERRSTR str"), "\"Cannot change port while in use!\"");
  EXPECT_NE(env.stty("ttyS0").find("speed 9600 baud"), std::string::npos);
}

TEST_F(LineSettings, AddsOverTheBusAreRefused) {
  int rc = -1;
  std::string out = env.zcon({"52,1", "addobj", "str:1=extra"}, &rc);
  EXPECT_EQ(field(out, "SYS_ERRNO u32"), "0xfe0003 ERR_NOTIMP");
  EXPECT_EQ(field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32"), "1");
}

}  // namespace
