// The communities table (handler 1) and how the agent applies it to v1/v2c
// requests: names, disabled rows, v3-only rows and source prefixes.
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Communities : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startAgent();
  }
  bool answers(const char* community, const char* host = "127.0.0.1") {
    return env.snmp({"snmpget", "-v2c", "-c", community, host, "1.3.6.1.2.1.1.7.0"}).find("INTEGER: 78") !=
           std::string::npos;
  }
  snmptest::Env env;
};

TEST_F(Communities, DefaultRowAndTableChecks) {
  std::string all = env.zcon({"34,1", "getall"});
  EXPECT_EQ(count(all, "STD_ID u32"), 1) << all;
  EXPECT_NE(all.find("0x5 str = \"quimbo\""), std::string::npos) << all;
  EXPECT_NE(all.find("STD_DEFAULT bool = true"), std::string::npos) << all;

  struct Case {
    std::vector<std::string> cmd;
    const char* error;
  } cases[] = {
      {{"34,1", "removeobj", "STD_ID=0"}, "can not remove default community"},
      {{"34,1", "add", "str:5=quimbo"}, "community with the same name already exists!"},
      {{"34,1", "add", "str:5=other", "u32:20=2"}, "invalid digest"},
      {{"34,1", "setobj", "STD_ID=0", "bool:7=true"}, "the default community is read-only"},
  };
  for (const Case& c : cases) {
    std::string out = env.zcon(c.cmd);
    EXPECT_NE(out.find(c.error), std::string::npos) << c.cmd[1] << ": " << out;
  }
  // Renaming onto a disabled row's name is refused as well.
  env.zcon({"34,1", "add", "str:5=sleeper", "STD_DISABLED=true"});
  std::string out = env.zcon({"34,1", "add", "str:5=awake"});
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  out = env.zcon({"34,1", "setobj", "STD_ID=2", "str:5=sleeper"});
  EXPECT_NE(out.find("community with the same name already exists!"), std::string::npos) << out;
  // The privacy protocol takes any value.
  out = env.zcon({"34,1", "setobj", "STD_ID=2", "u32:21=7"});
  EXPECT_EQ(out.find("error"), std::string::npos) << out;

  // The rows survive a restart and the default row is not made again.
  env.stopAgent();
  env.startAgent();
  all = env.zcon({"34,1", "getall"});
  EXPECT_EQ(count(all, "STD_ID u32"), 3) << all;
  EXPECT_EQ(count(all, "\"quimbo\""), 1) << all;
}

TEST_F(Communities, WhoGetsAnAnswer) {
  EXPECT_TRUE(answers("quimbo"));
  EXPECT_TRUE(answers("quimbo", "udp6:[::1]"));
  EXPECT_FALSE(answers("quimb"));
  EXPECT_FALSE(answers("quimbox"));

  // A row only for 192.168.0.0/16, one only for ::1, a v3-only row.
  env.zcon({"34,1", "add", "str:5=lan", "msg[]:27={ip:8=192.168.0.0,ip:9=255.255.0.0}"});
  env.zcon({"34,1", "add", "str:5=six", "msg[]:27={ip6:22=::1,u32:23=128}"});
  env.zcon({"34,1", "add", "str:5=v3user", "u32:15=1"});
  EXPECT_FALSE(answers("lan"));
  EXPECT_FALSE(answers("six"));
  EXPECT_TRUE(answers("six", "udp6:[::1]"));
  EXPECT_FALSE(answers("v3user"));
  // The LAN row opens up when its prefix is widened to 127.0.0.0/8.
  std::string all = env.zcon({"34,1", "getall"});
  env.zcon({"34,1", "setobj", "STD_ID=1", "msg[]:27={ip:8=192.168.0.0,ip:9=255.255.0.0},{ip:8=127.0.0.0,ip:9=255.0.0.0}"});
  EXPECT_TRUE(answers("lan"));

  // A disabled default row refuses its name.
  env.zcon({"34,1", "setobj", "STD_ID=0", "STD_DISABLED=true"});
  EXPECT_FALSE(answers("quimbo"));
  env.zcon({"34,1", "setobj", "STD_ID=0", "STD_DISABLED=false"});
  EXPECT_TRUE(answers("quimbo"));

  // No community name reaches the log.
  std::string log = env.log();
  EXPECT_EQ(log.find("quimbo"), std::string::npos) << log;
  EXPECT_EQ(log.find("quimb\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" -- permission denied"), std::string::npos) << log;
}

}  // namespace
