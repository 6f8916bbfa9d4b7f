// HOST-RESOURCES objects: scalars from the system service's resources
// record and the processor tables from its paged get-all, walked by every
// manager form while rows come and go.
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.zcon({"24,2", "set", "u32:2=524288"});
    for (const char* load : {"u32:6=10", "u32:6=20", "u32:6=30"}) env.zcon({"24,2", "add", load});
    env.startAgent();
  }
  std::string walk(const char* tool, const char* v, const char* root, const char* extra = "-Cr5") {
    if (std::string(tool) == "snmpbulkwalk") return env.snmp({tool, v, "-c", "quimbo", extra, "127.0.0.1", root});
    return env.snmp({tool, v, "-c", "quimbo", "127.0.0.1", root});
  }
  snmptest::Env env;
};

TEST_F(Host, ProcessorTables) {
  std::string all = walk("snmpwalk", "-v2c", "1.3.6.1.2.1.25");
  EXPECT_NE(all.find(".1.3.6.1.2.1.25.1.1.0 = Timeticks: (123400)"), std::string::npos) << all;
  EXPECT_NE(all.find(".1.3.6.1.2.1.25.2.2.0 = INTEGER: 524288\n"), std::string::npos) << all;
  EXPECT_EQ(count(all, ".1.3.6.1.2.1.25.3.2.1."), 18) << all;
  EXPECT_NE(all.find(".1.3.6.1.2.1.25.3.2.1.1.3 = INTEGER: 3\n"
                     ".1.3.6.1.2.1.25.3.2.1.2.1 = OID: .1.3.6.1.2.1.25.3.1.3\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(".1.3.6.1.2.1.25.3.3.1.2.1 = INTEGER: 10\n"
                     ".1.3.6.1.2.1.25.3.3.1.2.2 = INTEGER: 20\n"
                     ".1.3.6.1.2.1.25.3.3.1.2.3 = INTEGER: 30\n"),
            std::string::npos)
      << all;
  // Every walk form sees the same.
  EXPECT_EQ(walk("snmpwalk", "-v1", "1.3.6.1.2.1.25"), all);
  EXPECT_EQ(walk("snmpbulkwalk", "-v2c", "1.3.6.1.2.1.25", "-Cr1"), all);
  EXPECT_EQ(walk("snmpbulkwalk", "-v2c", "1.3.6.1.2.1.25", "-Cr7"), all);

  std::string out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.25.3.3.1.2.2",
                              "1.3.6.1.2.1.25.3.3.1.2.4", "1.3.6.1.2.1.25.3.3.1.2.0", "1.3.6.1.2.1.25.3.3.1.9.1",
                              "1.3.6.1.2.1.25.3.3.1.2.2.1"});
  EXPECT_EQ(out,
            ".1.3.6.1.2.1.25.3.3.1.2.2 = INTEGER: 20\n"
            ".1.3.6.1.2.1.25.3.3.1.2.4 = No Such Instance currently exists at this OID\n"
            ".1.3.6.1.2.1.25.3.3.1.2.0 = No Such Instance currently exists at this OID\n"
            ".1.3.6.1.2.1.25.3.3.1.9.1 = No Such Instance currently exists at this OID\n"
            ".1.3.6.1.2.1.25.3.3.1.2.2.1 = No Such Instance currently exists at this OID\n");

  // A row removed: the walk goes past the gap, and from inside it.
  env.zcon({"24,2", "removeobj", "STD_ID=1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the reply cache
  out = walk("snmpwalk", "-v2c", "1.3.6.1.2.1.25.3.3.1.2");
  EXPECT_EQ(out, ".1.3.6.1.2.1.25.3.3.1.2.1 = INTEGER: 10\n.1.3.6.1.2.1.25.3.3.1.2.3 = INTEGER: 30\n");
  out = env.snmp({"snmpgetnext", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.25.3.3.1.2.2",
                  "1.3.6.1.2.1.25.3.3.1.1.3.7", "1.3.6.1.2.1.25.3.3.1.2.3"});
  EXPECT_EQ(out,
            ".1.3.6.1.2.1.25.3.3.1.2.3 = INTEGER: 30\n"
            ".1.3.6.1.2.1.25.3.3.1.2.1 = INTEGER: 10\n"
            ".1.3.6.1.2.1.33.1.3.2.0 = INTEGER: 1\n");  // the next object: a UPS-MIB constant
}

// Identical fetches within 100 ms reach the system service once.
TEST_F(Host, ReplyCache) {
  // The CMD_GETs [24,2] received (the fake's rule "gets"; reading the
  // count is no CMD_GET).
  auto gets = [&] { return int(env.ruleCount(24, "gets")); };
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  int before = gets();
  // sysUpTime, hrSystemUptime and hrMemorySize all read [24,2].
  std::string out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.1.3.0",
                              "1.3.6.1.2.1.25.1.1.0", "1.3.6.1.2.1.25.2.2.0"});
  EXPECT_EQ(count(out, "\n"), 3) << out;
  EXPECT_EQ(gets(), before + 1);  // the agent's one fetch
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.1.3.0"});
  EXPECT_EQ(gets(), before + 2);
}

TEST_F(Host, ManyRowsAndNoService) {
  for (int i = 0; i < 147; ++i) env.zcon({"24,2", "add", "u32:6=" + std::to_string(i)});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::string v2 = walk("snmpbulkwalk", "-v2c", "1.3.6.1.2.1.25.3.3.1.2", "-Cr25");
  EXPECT_EQ(count(v2, "\n"), 150);
  EXPECT_NE(v2.find(".1.3.6.1.2.1.25.3.3.1.2.150 = INTEGER: 146\n"), std::string::npos) << v2;
  EXPECT_EQ(walk("snmpwalk", "-v2c", "1.3.6.1.2.1.25.3.3.1.2"), v2);
  // Without the system service the objects are not there, and the walk
  // goes on past them.
  env.system.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the reply cache
  std::string out = walk("snmpwalk", "-v2c", "1.3.6.1.2.1.25");
  EXPECT_EQ(out, ".1.3.6.1.2.1.25 = No Such Object available on this agent at this OID\n");
  EXPECT_NE(walk("snmpwalk", "-v2c", "1.3.6.1.2.1").find(".1.3.6.1.2.1.1.7.0 = INTEGER: 78"), std::string::npos);
}

}  // namespace
