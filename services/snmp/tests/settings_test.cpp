// The agent's settings (handler 0, /zelu/store/snmpd), engine boots, the
// socket's life and the SNMP PDU carried on the bus (command 3).
#include "services/snmp/tests/agent_env.h"

namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
  }
  bool answers() {
    return env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.1.7.0"}).find("INTEGER: 78") !=
           std::string::npos;
  }
  snmptest::Env env;
};

TEST_F(Settings, BootsEngineIdAndSocket) {
  env.startAgent(false);
  EXPECT_FALSE(answers());  // disabled: no socket
  std::string s = env.zcon({"34", "get"});
  EXPECT_NE(s.find("0xd u32 = 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("0x1 bool = false"), std::string::npos) << s;
  EXPECT_NE(s.find("0x4 str = \"quimbo\""), std::string::npos) << s;

  // A source address that is not local: refused, nothing changed.
  std::string out = env.zcon({"34", "set", "bool:1=true", "ip:27=192.0.2.9"});
  EXPECT_NE(out.find("cannot bind to requested src-address"), std::string::npos) << out;
  s = env.zcon({"34", "get"});
  EXPECT_NE(s.find("0x1 bool = false"), std::string::npos) << s;
  EXPECT_NE(s.find("0x1b ip = 0.0.0.0"), std::string::npos) << s;

  out = env.zcon({"34", "set", "bool:1=true", "str:10=edge", "str:2=noc@example.net", "u32:13=0"});
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_TRUE(answers());
  out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.6.3.10.2.1.1.0", "1.3.6.1.2.1.1.4.0"});
  EXPECT_EQ(out,
            ".1.3.6.1.6.3.10.2.1.1.0 = Hex-STRING: 80 00 C5 B5 04 65 64 67 65 \n"
            ".1.3.6.1.2.1.1.4.0 = STRING: \"noc@example.net\"\n");
  // Changing other settings leaves the socket as it is.
  env.zcon({"34", "set", "msg[]:26={ip:16=127.0.0.2}"});
  EXPECT_TRUE(answers());
  // Bound to 127.0.0.1 only: ::1 gets nothing.
  env.zcon({"34", "set", "ip:27=127.0.0.1"});
  EXPECT_TRUE(answers());
  EXPECT_EQ(env.snmp({"snmpget", "-v2c", "-c", "quimbo", "udp6:[::1]", "1.3.6.1.2.1.1.7.0"}).find("78"), std::string::npos);

  // Every start counts one boot more (a set cannot lower it) and keeps the settings.
  env.stopAgent();
  env.startAgent(false);
  s = env.zcon({"34", "get"});
  EXPECT_NE(s.find("0xd u32 = 2\n"), std::string::npos) << s;
  EXPECT_NE(s.find("0xa str = \"edge\""), std::string::npos) << s;
  EXPECT_NE(s.find("0x1e str = \"8000c5b50465646765\""), std::string::npos) << s;
  EXPECT_TRUE(snmptest::waitFor([&] { return answers(); }));
}

TEST_F(Settings, PduOverTheBus) {
  env.startAgent(false);
  // get sysServices.0: A0 (request-id 9, 0, 0, one varbind with NULL).
  const std::string get = "raw:20=a01902010902010002010030""0e300c06082b060102010107000500";
  std::string out = env.zcon({"34", "3", get});
  EXPECT_EQ(out, "0x14 raw = a21a020109020100020100300f300d06082b0601020101070002014e\n") << out;
  // Reading needs the read-like policy bit, a set also the write-like one.
  out = env.zcon({"34", "3", get, "u32:SYS_POLICY=0x40"});
  EXPECT_NE(out.find("0x14 raw = a2"), std::string::npos) << out;
  out = env.zcon({"34", "3", get, "u32:SYS_POLICY=0x10"});
  EXPECT_NE(out.find("0xfe0009"), std::string::npos) << out;
  // set sysName.0 = "x" (the fake system service takes it).
  const std::string set = "raw:20=a31a02010a020100020100300f300d06082b06010201010500040178";
  out = env.zcon({"34", "3", set, "u32:SYS_POLICY=0x40"});
  EXPECT_NE(out.find("0xfe0009"), std::string::npos) << out;
  out = env.zcon({"34", "3", set, "u32:SYS_POLICY=0xc0"});
  EXPECT_NE(out.find("0x14 raw = a21a02010a020100020100300f300d06082b06010201010500040178"), std::string::npos) << out;
  EXPECT_NE(env.zcon({"24,1", "get"}).find("0xc str = \"x\""), std::string::npos);
  // Not a PDU.
  for (const char* bad : {"raw:20=", "raw:20=0401", "raw:20=a0ff"}) {
    out = env.zcon({"34", "3", bad});
    EXPECT_NE(out.find("wrong SNMP req"), std::string::npos) << bad << ": " << out;
  }
}

// The agent tells the bus root its service number; disabled and idle it
// leaves, enabled it stays.
TEST_F(Settings, AnnounceAndLeaveWhenDisabled) {
  // The bus root's stand-in keeps the commands 3 sent to it.
  env.startFake(1, "[{\"name\": \"announce\", \"path\": [1], \"cmd\": 3, \"record\": true, \"reply\": {}}]");
  unsetenv("ZL_NOLEAVE");
  env.startAgent(false);
  setenv("ZL_NOLEAVE", "1", 1);
  ASSERT_TRUE(snmptest::waitFor([&] { return env.ruleCount(1, "announce") >= 1; }));
  std::vector<zl::message> copies = env.ruleCopies(1, "announce");
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies.back().get(zl::u32_id(5), 0u), 34u);
  // Idle for 10 s: gone.
  ASSERT_TRUE(snmptest::waitFor([&] { return !env.agent.running(); }, 20000)) << env.log();

  unsetenv("ZL_NOLEAVE");
  env.startAgent(true);
  setenv("ZL_NOLEAVE", "1", 1);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_TRUE(env.agent.running());
  EXPECT_TRUE(answers());
}

}  // namespace
