// IF-MIB and the private interface tables over the network configuration
// service's interface list (a fake [20,0]): speeds by kind and through the
// interfaces below, admin and oper status, 32- and 64-bit counters, SETs of
// ifAdminStatus and ifAlias, and the per-kind tables' filters.
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Interfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    env.startFake(20);
    // id 0: 10 Gbit/s Ethernet, link up, PoE state; 1: disabled Ethernet;
    // 2: 1 Gbit/s Ethernet; 3: a bond over 2; 4: a VLAN on the bond.
    add({"u32:0x10001=1", "str:0x10006=ether1", "u32:1102=6", "bool:0x1000E=true", "u32:0x10069=1500",
         "raw:1001=020000000001", "u64:0x100FC=0x100000005", "u32:0x100FA=3", "bool:1105=true", "u32:1129=2",
         "u64[]:1100=77", "str:STD_COMMENT=uplink"});
    add({"u32:0x10001=1", "str:0x10006=ether2", "u32:1102=2", "bool:STD_DISABLED=true", "bool:0x1000E=true"});
    add({"u32:0x10001=1", "str:0x10006=ether3", "u32:1102=3", "bool:0x1000E=true"});
    add({"u32:0x10001=40", "str:0x10006=bond1", "u32[]:2001=2", "bool:0x1000E=true"});
    add({"u32:0x10001=30", "str:0x10006=vlan9", "u32:2002=3", "bool:0x1000E=true"});
    env.startAgent();
    env.zcon({"34,1", "add", "str:5=private", "bool:7=true"});
  }
  void add(std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"20,0", "add"});
    ASSERT_EQ(env.zcon(fields).find("error"), std::string::npos);
  }
  std::string walk(const char* oid, const char* tool = "snmpwalk") {
    return env.snmp({tool, "-v2c", "-c", "quimbo", "127.0.0.1", oid});
  }
  // One column, its values in row order.
  std::string column(const char* oid) {
    std::istringstream out(walk(oid));
    std::string line, values;
    while (std::getline(out, line)) {
      std::string v = line.substr(line.find(" = ") + 3);
      size_t colon = v.find(": ");
      values += (colon == std::string::npos ? v : v.substr(colon + 2)) + ";";
    }
    return values;
  }
  snmptest::Env env;
};

TEST_F(Interfaces, ColumnsByKind) {
  struct Case {
    const char* oid;
    const char* values;  // rows 0 to 4
  } cases[] = {
      {"1.3.6.1.2.1.2.2.1.1", "0;1;2;3;4;"},
      {"1.3.6.1.2.1.2.2.1.2", "\"ether1\";\"ether2\";\"ether3\";\"bond1\";\"vlan9\";"},
      {"1.3.6.1.2.1.2.2.1.3", "6;6;6;161;135;"},
      {"1.3.6.1.2.1.2.2.1.5", "4294967295;100000000;1000000000;1000000000;1000000000;"},
      {"1.3.6.1.2.1.2.2.1.7", "1;2;1;1;1;"},
      {"1.3.6.1.2.1.2.2.1.8", "1;2;1;1;1;"},
      {"1.3.6.1.2.1.2.2.1.10", "5;0;0;0;0;"},
      {"1.3.6.1.2.1.2.2.1.14", "3;0;0;0;0;"},
      {"1.3.6.1.2.1.31.1.1.1.6", "4294967301;0;0;0;0;"},
      {"1.3.6.1.2.1.31.1.1.1.9", "77;0;0;0;0;"},
      {"1.3.6.1.2.1.31.1.1.1.15", "10000;100;1000;1000;1000;"},
      {"1.3.6.1.2.1.31.1.1.1.18", "\"uplink\";\"\";\"\";\"\";\"\";"},
      {"1.3.6.1.4.1.50613.1.1.14.1.1.42", "77;0;0;0;0;"},
      // Only Ethernet with a PoE state, only Ethernet with a link state.
      {"1.3.6.1.4.1.50613.1.1.15.1.1.3", "2;"},
      {"1.3.6.1.4.1.50613.1.1.19.1.1.2", "\"ether1\";"},
  };
  for (const Case& c : cases) EXPECT_EQ(column(c.oid), c.values) << c.oid;
  EXPECT_EQ(env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.2.1.0", "1.3.6.1.2.1.2.2.1.6.0"}),
            ".1.3.6.1.2.1.2.1.0 = INTEGER: 5\n.1.3.6.1.2.1.2.2.1.6.0 = Hex-STRING: 02 00 00 00 00 01 \n");
  // The Ethernet member going down takes the bond and the VLAN with it.
  env.zcon({"20,0", "setobj", "STD_ID=2", "bool:STD_DISABLED=true"});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the reply cache
  EXPECT_EQ(column("1.3.6.1.2.1.2.2.1.8"), "1;2;2;7;7;");
  // Every walk form sees the same table.
  std::string all = walk("1.3.6.1.2.1.2.2");
  EXPECT_EQ(count(all, "\n"), 5 * 22) << all;
  EXPECT_EQ(walk("1.3.6.1.2.1.2.2", "snmpbulkwalk"), all);
  EXPECT_EQ(env.snmp({"snmpwalk", "-v1", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.2.2"}).size(), all.size());
}

TEST_F(Interfaces, SetAdminStatusAndAlias) {
  std::string out = env.snmp({"snmpset", "-v2c", "-c", "private", "127.0.0.1", "1.3.6.1.2.1.2.2.1.7.1", "i", "1",
                              "1.3.6.1.2.1.31.1.1.1.18.2", "s", "to core"});
  EXPECT_EQ(out, ".1.3.6.1.2.1.2.2.1.7.1 = INTEGER: 1\n.1.3.6.1.2.1.31.1.1.1.18.2 = STRING: \"to core\"\n");
  std::string row1 = env.zcon({"20,0", "getobj", "STD_ID=1"});
  EXPECT_NE(row1.find("STD_DISABLED bool = false"), std::string::npos) << row1;
  EXPECT_NE(env.zcon({"20,0", "getobj", "STD_ID=2"}).find("to core"), std::string::npos);
  // A read right after a SET sees the value just set, not one the SET's
  // checks read before it.
  for (const char* alias : {"edge a", "edge b", "edge c"}) {
    out = env.snmp({"snmpset", "-v2c", "-c", "private", "127.0.0.1", "1.3.6.1.2.1.31.1.1.1.18.2", "s", alias});
    EXPECT_NE(out.find(alias), std::string::npos) << out;
    out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.31.1.1.1.18.2"});
    EXPECT_EQ(out, std::string(".1.3.6.1.2.1.31.1.1.1.18.2 = STRING: \"") + alias + "\"\n");
  }

  struct Bad {
    std::vector<std::string> set;
    const char* error;
  } bad[] = {
      {{"1.3.6.1.2.1.2.2.1.7.1", "i", "3"}, "wrongValue"},
      {{"1.3.6.1.2.1.2.2.1.7.1", "s", "up"}, "wrongType"},
      {{"1.3.6.1.2.1.2.2.1.7.9", "i", "1"}, "noCreation"},
      {{"1.3.6.1.2.1.2.2.1.8.1", "i", "1"}, "notWritable"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"snmpset", "-v2c", "-c", "private", "127.0.0.1"};
    args.insert(args.end(), b.set.begin(), b.set.end());
    out = env.snmp(args);
    EXPECT_NE(out.find(b.error), std::string::npos) << b.set[0] << ": " << out;
  }
  // The refused SETs changed nothing.
  EXPECT_NE(env.zcon({"20,0", "getobj", "STD_ID=1"}).find("STD_DISABLED bool = false"), std::string::npos);
}

// The sub-identifier of a comparison: -1, 0 or 1 as `a` sorts before, with
// or after `b` (dotted decimal OIDs).
int compareOids(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string p, q;
  for (;;) {
    bool more = bool(std::getline(x, p, '.')), other = bool(std::getline(y, q, '.'));
    if (!more || !other) return more == other ? 0 : (more ? 1 : -1);
    if (p.empty() && q.empty()) continue;
    unsigned long u = std::stoul(p), v = std::stoul(q);
    if (u != v) return u < v ? -1 : 1;
  }
}

// A get-next always answers an object after the one asked for, also from
// the largest sub-identifiers a table's column and index can hold.
TEST_F(Interfaces, GetNextNeverGoesBack) {
  const char* const from[] = {
      "1.3.6.1.2.1.2.2.1.4294967295.4294967295", "1.3.6.1.2.1.2.2.1.4294967295", "1.3.6.1.2.1.2.2.1.22.4294967295",
      "1.3.6.1.2.1.2.2.1.4294967295.4294967295.4294967295", "1.3.6.1.2.1.31.1.1.1.4294967295.4294967295",
      "1.3.6.1.4.1.50613.1.1.14.1.1.4294967295.4294967295", "1.3.6.1.2.1.4.24.4.1.4294967295.4294967295",
  };
  for (const char* oid : from) {
    std::string out = env.snmp({"snmpgetnext", "-v2c", "-c", "quimbo", "127.0.0.1", oid});
    ASSERT_EQ(out.substr(0, 1), ".") << oid << ": " << out;
    std::string answered = out.substr(1, out.find(' ') - 1);
    EXPECT_EQ(compareOids(answered, oid), 1) << oid << " answered " << out;
  }
  // Past ifTable's last column: the first object after the table.
  std::string out = env.snmp({"snmpgetnext", "-v2c", "-c", "quimbo", "127.0.0.1", from[0]});
  EXPECT_EQ(out.find(".1.3.6.1.2.1.2.2.1."), std::string::npos) << out;
}

TEST_F(Interfaces, NoNetworkService) {
  env.fakes.clear();
  EXPECT_EQ(walk("1.3.6.1.2.1.2"), ".1.3.6.1.2.1.2 = No Such Object available on this agent at this OID\n");
}

}  // namespace
