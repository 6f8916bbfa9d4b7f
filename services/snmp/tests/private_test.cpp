// Storage, entities, health, system actions, scripts and virtual machines
// over fake system, disk, script and virtual-machine services.
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

// Each test gets a freshly filled set of fake services, so the row numbers and values expected
// below follow directly from the order and fields of the adds in SetUp.
class Private : public ::testing::Test {
 protected:
  // The fakes are filled before the agent starts; the community is added last because that request
  // goes to service 34, the agent itself. A skip here also keeps the test body from running.
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    // Fields 2 and 3 give the main memory row, 1000 - 250 = 750 used; fields 10 and 11 give the
    // system disk row, 8000 - 6000 = 2000.
    env.zcon({"24,2", "set", "u32:2=1000", "u32:3=250", "u32:10=8000", "u32:11=6000", "str:22=7.1", "str:25=rb5009",
              "str:4=chassis-1"});
    // Only two health values are set; the rest must still appear in the walk, as 0.
    env.zcon({"24,14", "set", "u32:1=12", "u32:7=77"});
    env.zcon({"24,5", "add", "str:1=psu1", "str:2=PSU", "str:3=left", "str:4=ACME", "str:5=P-500"});
    for (unsigned s : {48u, 79u, 109u}) env.startFake(s);
    // 1048576 - 524288 = 524288 bytes used, which the storage table shows as 512 units of 1024
    // bytes.
    env.zcon({"79,1", "add", "str:2=usb1", "u64:4=1048576", "u64:5=524288"});
    // Only 1000 bytes are free, below 1024, so this row takes the special case and shows 0 instead
    // of 1023.
    env.zcon({"79,1", "add", "u64:4=1048576", "u64:5=1000"});
    env.zcon({"48,101", "add", "str:102=backup"});
    env.zcon({"109,1", "add", "STD_NAME=vm1", "u32:1=512", "u32:2=3"});
    // State 9 stands for a value the agent has no text for, and must read "unknown"; state 3 above
    // reads "running".
    env.zcon({"109,1", "add", "STD_NAME=vm2", "u32:2=9"});
    env.startAgent();
    env.zcon({"34,1", "add", "str:5=private", "bool:7=true"});
  }
  std::string walk(const char* oid) { return env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", oid}); }
  snmptest::Env env;
};

TEST_F(Private, StorageEntitiesAndMachines) {
  std::string used = walk("1.3.6.1.2.1.25.2.3.1.6");
  // Main memory, the system disk, and the disks: less than 1 KiB free reads
  // as nothing used.
  EXPECT_EQ(used,
            ".1.3.6.1.2.1.25.2.3.1.6.65536 = INTEGER: 750\n"
            ".1.3.6.1.2.1.25.2.3.1.6.131072 = INTEGER: 2000\n"
            ".1.3.6.1.2.1.25.2.3.1.6.262144 = INTEGER: 512\n"
            ".1.3.6.1.2.1.25.2.3.1.6.262145 = INTEGER: 0\n");
  // Only the first disk was given a name, so only its row is checked.
  EXPECT_NE(walk("1.3.6.1.2.1.25.2.3.1.3").find(".262144 = STRING: \"disk: usb1\""), std::string::npos);
  std::string ent = walk("1.3.6.1.2.1.47.1.1.1.1.2");
  EXPECT_EQ(ent,
            ".1.3.6.1.2.1.47.1.1.1.1.2.65536 = STRING: \"Ombrelix 7.1 on rb5009\"\n"
            ".1.3.6.1.2.1.47.1.1.1.1.2.131072 = STRING: \"left PSU\"\n");
  // The supply's column 4 holds 65536, the chassis's own index, which places the supply inside the
  // chassis.
  EXPECT_EQ(env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.47.1.1.1.1.4.131072",
                      "1.3.6.1.2.1.47.1.1.1.1.12.131072", "1.3.6.1.2.1.47.1.1.1.1.7.65536"}),
            ".1.3.6.1.2.1.47.1.1.1.1.4.131072 = INTEGER: 65536\n"
            ".1.3.6.1.2.1.47.1.1.1.1.12.131072 = STRING: \"ACME\"\n"
            ".1.3.6.1.2.1.47.1.1.1.1.7.65536 = STRING: \"chassis-1\"\n");
  EXPECT_EQ(walk("1.3.6.1.4.1.6876.2.1.1.6"),
            ".1.3.6.1.4.1.6876.2.1.1.6.65536 = STRING: \"running\"\n"
            ".1.3.6.1.4.1.6876.2.1.1.6.65537 = STRING: \"unknown\"\n");
  EXPECT_EQ(walk("1.3.6.1.4.1.50613.1.1.3"),
            ".1.3.6.1.4.1.50613.1.1.3.1.0 = INTEGER: 12\n.1.3.6.1.4.1.50613.1.1.3.2.0 = INTEGER: 0\n"
            ".1.3.6.1.4.1.50613.1.1.3.3.0 = INTEGER: 0\n.1.3.6.1.4.1.50613.1.1.3.4.0 = INTEGER: 0\n"
            ".1.3.6.1.4.1.50613.1.1.3.5.0 = INTEGER: 0\n.1.3.6.1.4.1.50613.1.1.3.6.0 = INTEGER: 0\n"
            ".1.3.6.1.4.1.50613.1.1.3.7.0 = INTEGER: 77\n.1.3.6.1.4.1.50613.1.1.3.14.0 = INTEGER: 0\n");
}

TEST_F(Private, ActionsAndScripts) {
  // Returns the tool's printed output, so callers can match either the echoed value or an error
  // name.
  auto set = [&](const char* community, const char* oid, const char* type, const char* value) {
    return env.snmp({"snmpset", "-v2c", "-c", community, "127.0.0.1", oid, type, value});
  };
  // Reboot with 0 does nothing; the script table renames; a run asks the
  // script service on behalf of "snmp".
  EXPECT_EQ(set("private", "1.3.6.1.4.1.50613.1.1.7.1.0", "i", "0"), ".1.3.6.1.4.1.50613.1.1.7.1.0 = INTEGER: 0\n");
  EXPECT_EQ(env.log().find("TheSystem::REBOOT"), std::string::npos);
  EXPECT_EQ(set("private", "1.3.6.1.4.1.50613.1.1.8.1.1.2.0", "s", "nightly"),
            ".1.3.6.1.4.1.50613.1.1.8.1.1.2.0 = STRING: \"nightly\"\n");
  // The reply to a set merely echoes the value, so the new name is read back from the script
  // service. Row 0 is the script added in SetUp.
  EXPECT_NE(env.zcon({"48,101", "getobj", "STD_ID=0"}).find("\"nightly\""), std::string::npos);
  set("private", "1.3.6.1.4.1.50613.1.1.8.1.1.3.0", "i", "1");
  // The run's effect is polled for in the log, since it may show up after the set has been
  // answered.
  EXPECT_TRUE(snmptest::waitFor([&] { return env.log().find("Run, FOREST, run!") != std::string::npos; }));
  // The chassis's alias and asset id are kept across restarts; another
  // entity's are not writable.
  EXPECT_EQ(set("private", "1.3.6.1.2.1.47.1.1.1.1.14.65536", "s", "rack 4"),
            ".1.3.6.1.2.1.47.1.1.1.1.14.65536 = STRING: \"rack 4\"\n");
  EXPECT_EQ(set("private", "1.3.6.1.2.1.47.1.1.1.1.15.65536", "s", "A-17"),
            ".1.3.6.1.2.1.47.1.1.1.1.15.65536 = STRING: \"A-17\"\n");
  EXPECT_NE(set("private", "1.3.6.1.2.1.47.1.1.1.1.14.131072", "s", "x").find("notWritable"), std::string::npos);
  // A new agent process has to load both values again, so the get below cannot be answered from
  // the old one's memory.
  env.stopAgent();
  env.startAgent();
  EXPECT_EQ(env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.47.1.1.1.1.14.65536",
                      "1.3.6.1.2.1.47.1.1.1.1.15.65536"}),
            ".1.3.6.1.2.1.47.1.1.1.1.14.65536 = STRING: \"rack 4\"\n.1.3.6.1.2.1.47.1.1.1.1.15.65536 = STRING: \"A-17\"\n");
  // The script output: a read-only community is refused, and walks never show it.
  std::string out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.4.1.50613.1.1.18.1.1.2.0"});
  // Checks only that no string value is printed, whatever form the refusal takes.
  EXPECT_EQ(out.find("= STRING"), std::string::npos) << out;
  EXPECT_EQ(walk("1.3.6.1.4.1.50613.1.1.18").find(".18.1.1.2"), std::string::npos);
}

}  // namespace
