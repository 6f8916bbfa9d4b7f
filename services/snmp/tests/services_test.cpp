// Wireless, queue and connection objects over fake network and PPP
// services: rate texts, the split of wireless interfaces by mode, and
// values that come from an interface's status request.
#include "services/snmp/tests/agent_env.h"

namespace {

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startFake(20);
  }
  void add(const char* path, std::vector<std::string> fields) {
    fields.insert(fields.begin(), {path, "add"});
    ASSERT_EQ(env.zcon(fields).find("error"), std::string::npos) << fields[2];
  }
  std::string walk(const char* oid) { return env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", oid}); }
  snmptest::Env env;
};

TEST_F(Services, WirelessRatesAndModes) {
  // Rate texts: fractions, doubled and halved rates, no unit.
  struct Rate {
    const char* text;
    const char* bps;
  } rates[] = {{"6.5Mbps", "6500000"}, {"130Mbps*2", "260000000"}, {"54Mbps/2", "27000000"}, {"11", "0"}};
  for (const Rate& r : rates)
    add("20,0", {"u32:0x10001=35", "u32:2002=6", std::string("str:3102=") + r.text, "str:3106=1Mbps", "str:2003=wl"});
  // A station (mode 2) and one without a mode: the other table.
  add("20,0", {"u32:0x10001=35", "u32:2002=2", "str:3103=sta1", "u32:3110=9"});
  add("20,0", {"u32:0x10001=35", "str:2003=bare"});
  add("20,0", {"u32:0x10001=1"});
  env.startAgent();
  std::string out = walk("1.3.6.1.4.1.50613.1.1.1.1.1.2");
  std::string want;
  for (int i = 0; i < 4; ++i)
    want += ".1.3.6.1.4.1.50613.1.1.1.1.1.2." + std::to_string(i) + " = Gauge32: " + rates[i].bps + "\n";
  EXPECT_EQ(out, want);
  // The name: the status's, else the interface's own.
  EXPECT_EQ(walk("1.3.6.1.4.1.50613.1.1.1.3.1.4"),
            ".1.3.6.1.4.1.50613.1.1.1.3.1.4.4 = STRING: \"sta1\"\n.1.3.6.1.4.1.50613.1.1.1.3.1.4.5 = STRING: \"bare\"\n");
  EXPECT_EQ(walk("1.3.6.1.4.1.50613.1.1.1.3.1.6"),
            ".1.3.6.1.4.1.50613.1.1.1.3.1.6.4 = Counter32: 9\n.1.3.6.1.4.1.50613.1.1.1.3.1.6.5 = Counter32: 0\n");
}

TEST_F(Services, QueuesAndConnections) {
  env.startFake(63);
  add("20,9", {"str:2=q1", "u32[]:105=0x0100000a,0x0200000a", "u64:300=5000000000", "u32:301=7"});
  add("20,9", {"str:2=q2", "u32[]:105=0x0100000a"});
  add("63,13", {"str:1=alice", "ip:2=10.0.0.7", "bool:6=true", "u64:21=42"});
  env.startAgent();
  EXPECT_EQ(walk("1.3.6.1.4.1.50613.1.1.2.1.1.3"),
            ".1.3.6.1.4.1.50613.1.1.2.1.1.3.0 = IpAddress: 10.0.0.1\n"
            ".1.3.6.1.4.1.50613.1.1.2.1.1.3.1 = IpAddress: 0.0.0.0\n");  // fewer than two: both 0
  EXPECT_EQ(env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.4.1.50613.1.1.2.1.1.8.0",
                      "1.3.6.1.4.1.50613.1.1.2.1.1.10.0", "1.3.6.1.4.1.50613.1.1.5.1.1.3.0",
                      "1.3.6.1.4.1.50613.1.1.5.1.1.5.0", "1.3.6.1.4.1.50613.1.1.5.1.1.12.0",
                      "1.3.6.1.4.1.50613.1.1.5.1.1.19.0", "1.3.6.1.4.1.50613.1.1.5.1.1.20.0"}),
            ".1.3.6.1.4.1.50613.1.1.2.1.1.8.0 = Counter64: 5000000000\n"
            ".1.3.6.1.4.1.50613.1.1.2.1.1.10.0 = Counter32: 7\n"
            ".1.3.6.1.4.1.50613.1.1.5.1.1.3.0 = STRING: \"alice\"\n"
            ".1.3.6.1.4.1.50613.1.1.5.1.1.5.0 = IpAddress: 10.0.0.7\n"
            ".1.3.6.1.4.1.50613.1.1.5.1.1.12.0 = Counter64: 42\n"
            ".1.3.6.1.4.1.50613.1.1.5.1.1.19.0 = INTEGER: 1\n"
            ".1.3.6.1.4.1.50613.1.1.5.1.1.20.0 = INTEGER: 2\n");
}

}  // namespace
