// The router's SNMP agent reads the UPS table [54,1] of the real program:
// a serial UPS (upssim, the real portman) reporting 230.4 V is read as
// 230 in the UPS-MIB input table. Port 161 is fixed: the test runs in its
// own network namespace.
#include "services/ups/tests/ups_env.h"

namespace {

using upstest::waitFor;

TEST(UpsSnmp, AgentReadsTheUpsTable) {
  if (!netns::isRoot() || netns::findProgram("snmpwalk").empty()) GTEST_SKIP() << "needs root and the net-snmp tools";
  ASSERT_TRUE(netns::enterOwnNetns());
  upstest::Env env;
  // The net-snmp tools read no configuration and no MIB files (the root
  // holds FIFOs that a MIB reader would wait on).
  env.mkdirs("/snmp");
  std::string quiet = env.path("/snmp");
  setenv("SNMPCONFPATH", quiet.c_str(), 1);
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", quiet.c_str(), 1);
  setenv("HOME", quiet.c_str(), 1);
  env.startSystem();
  env.zcon({"24,2", "set", "u32:1=1234", "str:25=7.1test"});
  env.zcon({"24,1", "set", "str:12=router1"});
  env.startPortman({"ttyS0"});
  env.startSim("ttyS0", "{\"values\": {\"L\": \"230.4\", \"O\": \"228.0\", \"F\": \"50.00\", \"P\": \"041.0\"}}");
  env.startUps();
  ASSERT_EQ(env.zcon({"54,1", "add", "u32:26=1"}).find("error"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return env.firstUps().get(zl::u32_id(14), 0u) == 23040; }, 30000)) << env.upsLog();
  env.spawn({env.bin("snmp")}, "snmp.log");
  ASSERT_TRUE(waitFor([&] { return upstest::readText(env.path("/snmp.log")).find("run\n") != std::string::npos; }, 20000));
  env.zcon({"34", "set", "bool:1=true"});
  auto walk = [&](const char* oid) {
    return env.run({netns::findProgram("snmpwalk"), "-On", "-t", "1", "-r", "0", "-v2c", "-c", "quimbo", "127.0.0.1", oid});
  };
  std::string out;
  ASSERT_TRUE(waitFor([&] { return (out = walk("1.3.6.1.2.1.33.1.3.3.1.3")).find("INTEGER") != std::string::npos; }, 20000))
      << out << upstest::readText(env.path("/snmp.log"));
  // One line per UPS; the agent numbers the rows from the UPS's id.
  auto single = [](const std::string& text, const std::string& prefix, const std::string& value) {
    return text.compare(0, prefix.size(), prefix) == 0 && upstest::count(text, "\n") == 1 &&
           text.size() > value.size() && text.compare(text.size() - value.size(), value.size(), value) == 0;
  };
  EXPECT_TRUE(single(out, ".1.3.6.1.2.1.33.1.3.3.1.3.", " = INTEGER: 230\n")) << out;
  out = walk("1.3.6.1.2.1.33.1.4.4.1.2");
  EXPECT_TRUE(single(out, ".1.3.6.1.2.1.33.1.4.4.1.2.", " = INTEGER: 228\n")) << out;
  out = walk("1.3.6.1.2.1.33.1.4.4.1.5");
  EXPECT_TRUE(single(out, ".1.3.6.1.2.1.33.1.4.4.1.5.", " = INTEGER: 41\n")) << out;
  out = walk("1.3.6.1.2.1.33.1.3.3.1.2");
  EXPECT_TRUE(single(out, ".1.3.6.1.2.1.33.1.3.3.1.2.", " = INTEGER: 500\n")) << out;
}

}  // namespace
