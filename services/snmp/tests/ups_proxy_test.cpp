// UPS-MIB over the UPS table [54,1] (a fake UPS service) and SQUID-MIB over
// the real web proxy `velcache` at [96,1].
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class UpsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
  }
  std::string get(std::vector<std::string> oids) {
    oids.insert(oids.begin(), {"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1"});
    return env.snmp(oids);
  }
  snmptest::Env env;
};

TEST_F(UpsProxy, UpsValuesAndAlarms) {
  env.startFake(54);
  // On battery, but the battery is not low; hundredths of volts and of a
  // degree; replace-battery and overload alarms.
  env.zcon({"54,1", "add", "bool:3=true", "bool:4=false", "str:8=SmartUPS 1500", "str:9=fw 3.1", "u32:12=87",
            "u32:13=1365", "u32:14=23012", "u32:15=22950", "u32:16=40", "u32:17=50", "u32:21=2550", "u32:23=1800",
            "bool:27=true", "bool:30=true", "bool:31=false"});
  env.startAgent();
  EXPECT_EQ(env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.33"}),
            ".1.3.6.1.2.1.33.1.1.2.0 = STRING: \"SmartUPS 1500\"\n"
            ".1.3.6.1.2.1.33.1.1.3.0 = STRING: \"fw 3.1\"\n"
            ".1.3.6.1.2.1.33.1.2.1.0 = INTEGER: 2\n"
            ".1.3.6.1.2.1.33.1.2.3.0 = INTEGER: 30\n"
            ".1.3.6.1.2.1.33.1.2.4.0 = INTEGER: 87\n"
            ".1.3.6.1.2.1.33.1.2.5.0 = INTEGER: 136\n"
            ".1.3.6.1.2.1.33.1.2.7.0 = INTEGER: 25\n"
            ".1.3.6.1.2.1.33.1.3.2.0 = INTEGER: 1\n"
            ".1.3.6.1.2.1.33.1.3.3.1.2.1 = INTEGER: 500\n"
            ".1.3.6.1.2.1.33.1.3.3.1.3.1 = INTEGER: 230\n"
            ".1.3.6.1.2.1.33.1.4.3.0 = INTEGER: 1\n"
            ".1.3.6.1.2.1.33.1.4.4.1.2.1 = INTEGER: 229\n"
            ".1.3.6.1.2.1.33.1.4.4.1.5.1 = INTEGER: 40\n"
            ".1.3.6.1.2.1.33.1.6.1.0 = Gauge32: 2\n"
            ".1.3.6.1.2.1.33.1.6.2.1.2.1 = OID: .1.3.6.1.2.1.33.1.6.3.1\n"
            ".1.3.6.1.2.1.33.1.6.2.1.2.3 = OID: .1.3.6.1.2.1.33.1.6.3.8\n");
  // The battery low: status batteryLow and the third alarm.
  env.zcon({"54,1", "setobj", "STD_ID=0", "bool:31=true", "bool:27=false"});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the reply cache
  EXPECT_EQ(get({"1.3.6.1.2.1.33.1.2.1.0", "1.3.6.1.2.1.33.1.6.1.0", "1.3.6.1.2.1.33.1.6.2.1.2.1",
                 "1.3.6.1.2.1.33.1.6.2.1.2.2"}),
            ".1.3.6.1.2.1.33.1.2.1.0 = INTEGER: 3\n"
            ".1.3.6.1.2.1.33.1.6.1.0 = Gauge32: 2\n"
            ".1.3.6.1.2.1.33.1.6.2.1.2.1 = No Such Instance currently exists at this OID\n"
            ".1.3.6.1.2.1.33.1.6.2.1.2.2 = OID: .1.3.6.1.2.1.33.1.6.3.3\n");
  // Without the UPS service the values are gone; the constants stay.
  env.fakes.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.33"}),
            ".1.3.6.1.2.1.33.1.3.2.0 = INTEGER: 1\n.1.3.6.1.2.1.33.1.4.3.0 = INTEGER: 1\n");
}

TEST_F(UpsProxy, ProxyCounters) {
  const char* scalars[] = {"1.3.6.1.4.1.3495.1.1.1.0", "1.3.6.1.4.1.3495.1.1.3.0", "1.3.6.1.4.1.3495.1.3.2.10.0",
                           "1.3.6.1.4.1.3495.1.3.2.12.0"};
  env.startAgent();
  // No proxy: every value reads 0.
  std::string out = get({scalars[0], scalars[1], scalars[2], scalars[3]});
  EXPECT_EQ(count(out, "= INTEGER: 0\n"), 4) << out;

  std::string proxy = env.bin("velcache");
  netns::Process velcache = netns::spawnIn(0, {proxy}, env.root + "/velcache.log");
  ASSERT_TRUE(snmptest::waitFor([&] { return snmptest::readText(env.root + "/velcache.log").find("run\n") != std::string::npos; }));
  ASSERT_EQ(env.zcon({"96,1", "set", "bool:1=true"}).find("error"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  out = get({scalars[0], scalars[1], scalars[2], scalars[3]});
  // Heap in use as bytes (KiB x 1024), seconds since the proxy started, no
  // requests yet.
  long heap = -1, up = -1, reqs = -1, upstream = -1;
  ASSERT_EQ(sscanf(out.c_str(),
                   ".1.3.6.1.4.1.3495.1.1.1.0 = INTEGER: %ld\n.1.3.6.1.4.1.3495.1.1.3.0 = INTEGER: %ld\n"
                   ".1.3.6.1.4.1.3495.1.3.2.10.0 = INTEGER: %ld\n.1.3.6.1.4.1.3495.1.3.2.12.0 = INTEGER: %ld",
                   &heap, &up, &reqs, &upstream),
            4)
      << out;
  EXPECT_GE(heap, 0);
  EXPECT_EQ(heap % 1024, 0);
  EXPECT_GE(up, 0);
  EXPECT_LT(up, 30);
  EXPECT_EQ(reqs, 0);
  EXPECT_EQ(upstream, 0);
  velcache.stop();
}

}  // namespace
