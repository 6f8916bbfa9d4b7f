// IP-MIB, IP-FORWARD-MIB, IPV6-MIB, BRIDGE-MIB and the DHCP leases over fake
// network, routing, bridge and DHCP services: rows keyed by their own
// values (addresses, masks, MACs) come in index order whatever the service's
// order, and the kinds map to the MIBs' codes.
#include "services/snmp/tests/agent_env.h"

namespace {

using snmptest::count;

class Ip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startSystem();
    for (unsigned s : {16u, 20u, 23u, 44u}) env.startFake(s);
    env.startAgent();
  }
  void add(const char* path, std::vector<std::string> fields) {
    fields.insert(fields.begin(), {path, "add"});
    ASSERT_EQ(env.zcon(fields).find("error"), std::string::npos) << fields[2];
  }
  std::string walk(const char* oid) { return env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", oid}); }
  snmptest::Env env;
};

TEST_F(Ip, RoutesAddressesAndKinds) {
  // Routes, out of index order; one disabled, one IPv6.
  add("44,21", {"msg:261={ip:0xFEFF20=192.168.0.0,u32:0xFEFF25=16}", "msg:269={ip:0xFEFF20=10.0.0.1,u32:0xFEFF22=2}",
                "u32:263=5", "u32:274=8"});
  add("44,21", {"msg:261={ip:0xFEFF20=10.0.0.0,u32:0xFEFF25=24}", "msg:269={ip:0xFEFF20=192.168.1.1,u32:0xFEFF22=1}",
                "u32:263=1", "u32:274=2"});
  add("44,21", {"msg:261={ip:0xFEFF20=172.16.0.0,u32:0xFEFF25=12}", "bool:STD_DISABLED=true"});
  add("44,21", {"msg:261={ip6:0xFEFF21=2001:db8::,u32:0xFEFF25=32}", "msg:269={ip6:0xFEFF21=fe80::1,u32:0xFEFF22=3}",
                "u32:274=4"});
  add("20,1", {"ip:1=10.0.0.2", "u32:5=1", "ip:3=255.255.255.0"});
  add("20,1", {"ip:1=10.0.0.9", "bool:STD_INVALID=true"});
  add("20,1", {"ip:1=2.0.0.1", "u32:5=3", "ip:3=255.0.0.0"});

  const char* r1 = "10.0.0.0.255.255.255.0.0.192.168.1.1";
  const char* r2 = "192.168.0.0.255.255.0.0.0.10.0.0.1";
  std::string routes = walk("1.3.6.1.2.1.4.24.4.1");
  EXPECT_EQ(count(routes, "\n"), 2 * 16) << routes;
  struct Case {
    std::string oid, shown;
  } cases[] = {
      {std::string("1.3.6.1.2.1.4.24.4.1.2.") + r1, "IpAddress: 255.255.255.0"},
      {std::string("1.3.6.1.2.1.4.24.4.1.5.") + r1, "INTEGER: 1"},
      {std::string("1.3.6.1.2.1.4.24.4.1.6.") + r1, "INTEGER: 3"},   // kind 2: direct
      {std::string("1.3.6.1.2.1.4.24.4.1.7.") + r1, "INTEGER: 2"},   // local
      {std::string("1.3.6.1.2.1.4.24.4.1.6.") + r2, "INTEGER: 4"},   // kind 8: remote
      {std::string("1.3.6.1.2.1.4.24.4.1.7.") + r2, "INTEGER: 14"},  // bgp
      {std::string("1.3.6.1.2.1.4.24.4.1.11.") + r2, "INTEGER: 5"},
      {"1.3.6.1.2.1.4.20.1.2.10.0.0.2", "INTEGER: 1"},
      {"1.3.6.1.2.1.4.20.1.3.2.0.0.1", "IpAddress: 255.0.0.0"},
  };
  for (const Case& c : cases) {
    std::string out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", c.oid});
    EXPECT_EQ(out, "." + c.oid + " = " + c.shown + "\n");
  }
  // Index order: 10.0.0.0/24 before 192.168.0.0/16; a get-next from inside
  // the index goes to the next route.
  EXPECT_LT(routes.find(r1), routes.find(r2)) << routes;
  std::string next = env.snmp({"snmpgetnext", "-v2c", "-c", "quimbo", "127.0.0.1",
                               std::string("1.3.6.1.2.1.4.24.4.1.11.") + r1, "1.3.6.1.2.1.4.24.4.1.11.10.0"});
  EXPECT_EQ(next, std::string(".1.3.6.1.2.1.4.24.4.1.11.") + r2 + " = INTEGER: 5\n.1.3.6.1.2.1.4.24.4.1.11." + r1 +
                      " = INTEGER: 1\n");
  EXPECT_EQ(walk("1.3.6.1.2.1.4.20.1.1"),
            ".1.3.6.1.2.1.4.20.1.1.2.0.0.1 = IpAddress: 2.0.0.1\n.1.3.6.1.2.1.4.20.1.1.10.0.0.2 = IpAddress: 10.0.0.2\n");
  EXPECT_EQ(env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.4.24.3.0"}),
            ".1.3.6.1.2.1.4.24.3.0 = Gauge32: 4\n");  // the routing service's count
  // The IPv6 route: destination, prefix length and bus id as its index.
  std::string v6 = walk("1.3.6.1.2.1.55.1.11.1.7");
  EXPECT_EQ(v6, ".1.3.6.1.2.1.55.1.11.1.7.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.0.32.3 = INTEGER: 5\n");
}

// The agent keeps its sorted copy of a table between requests: after the
// first read a GET asks the owner for the key row only, and the owner's
// change notices bring added and removed rows into the copy (and into the
// next walk) without reading the table whole again.
TEST_F(Ip, SortedCopyAsksForTheKeyRowOnly) {
  const unsigned kRows = 300;
  // kRows addresses from 10.1.0.0 up, one request.
  std::string rows = "[";
  for (unsigned i = 0; i < kRows; ++i)
    rows += std::string(i ? ", " : "") + "{\"ip:1\": \"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
            "\", \"u32:5\": 1, \"ip:3\": \"255.255.0.0\"}";
  ASSERT_TRUE(env.addObjects(20, 1, rows + "]"));
  // Get-all requests the owner answered (7) and the objects they held (8).
  auto served = [&](unsigned field) { return (unsigned long)env.tableCount(20, 1, field == 7 ? 2 : 3); };
  auto get = [&](const std::string& oid) {
    return env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.4.20.1.2." + oid});
  };
  EXPECT_EQ(get("10.1.0.7"), ".1.3.6.1.2.1.4.20.1.2.10.1.0.7 = INTEGER: 1\n");
  // Past the reply cache's 100 ms: a cold GET.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  unsigned long requests = served(7), objects = served(8);
  EXPECT_EQ(get("10.1.0.200"), ".1.3.6.1.2.1.4.20.1.2.10.1.0.200 = INTEGER: 1\n");
  EXPECT_EQ(served(7) - requests, 1u);
  EXPECT_EQ(served(8) - objects, 1u);

  // A new address and a removed one, announced by the owner.
  add("20,1", {"ip:1=10.2.0.1", "u32:5=7", "ip:3=255.255.0.0"});
  ASSERT_EQ(env.zcon({"20,1", "removeobj", "STD_ID=5"}).find("error"), std::string::npos);
  EXPECT_TRUE(snmptest::waitFor([&] { return get("10.2.0.1") == ".1.3.6.1.2.1.4.20.1.2.10.2.0.1 = INTEGER: 7\n"; }))
      << get("10.2.0.1");
  EXPECT_TRUE(snmptest::waitFor([&] { return get("10.1.0.5").find("No Such Instance") != std::string::npos; }))
      << get("10.1.0.5");
  std::string column = walk("1.3.6.1.2.1.4.20.1.1");
  EXPECT_EQ(count(column, "\n"), int(kRows)) << column;
  EXPECT_NE(column.find(".1.3.6.1.2.1.4.20.1.1.10.2.0.1 = IpAddress: 10.2.0.1\n"), std::string::npos);
  EXPECT_EQ(column.find("10.1.0.5 ="), std::string::npos);
  // None of it read the table whole again.
  EXPECT_LT(served(8) - objects, 2 * kRows);
  EXPECT_LT(served(7) - requests, kRows / 4);

  // The owner restarts with other objects (ids past the old ones): the copy
  // is read again.
  env.fakes[1].stop();
  env.startFake(20);
  ASSERT_TRUE(env.addObjects(20, 1, "{\"bool:STD_INVALID\": true, \"repeat\": 1000}"));
  add("20,1", {"ip:1=10.9.0.1", "u32:5=3", "ip:3=255.255.0.0"});
  EXPECT_TRUE(snmptest::waitFor([&] { return get("10.9.0.1") == ".1.3.6.1.2.1.4.20.1.2.10.9.0.1 = INTEGER: 3\n"; }))
      << get("10.9.0.1");
  EXPECT_EQ(walk("1.3.6.1.2.1.4.20.1.2"), ".1.3.6.1.2.1.4.20.1.2.10.9.0.1 = INTEGER: 3\n");
}

TEST_F(Ip, BridgeAndLeases) {
  // Bridge ports: bus id 0 is port 1; the disabled one has no base row.
  add("16,2", {"u32:3=7", "u32:19=100", "u32:20=0"});
  add("16,2", {"u32:3=8", "bool:STD_DISABLED=true"});
  add("16,3", {"raw:2=020000000009", "u32:105=0", "bool:STD_DYNAMIC=true"});
  add("16,3", {"raw:2=020000000001"});
  add("20,0", {"u32:0x10001=1", "raw:1001=0a0000000001"});
  add("20,0", {"u32:0x10001=12", "raw:1001=0a00000000bb", "u32:2=32768"});
  add("23,1", {"ip:101=10.0.0.50", "u32:104=4", "u32:103=0xffffffff", "raw:100=001122334455"});
  add("23,1", {"ip:101=10.0.0.60", "bool:STD_DYNAMIC=true", "u32:104=1"});
  EXPECT_EQ(walk("1.3.6.1.2.1.17.1.4.1.2"), ".1.3.6.1.2.1.17.1.4.1.2.1 = INTEGER: 7\n");
  EXPECT_EQ(walk("1.3.6.1.2.1.17.2.15.1.4"),
            ".1.3.6.1.2.1.17.2.15.1.4.1 = INTEGER: 1\n.1.3.6.1.2.1.17.2.15.1.4.2 = INTEGER: 2\n");
  EXPECT_EQ(walk("1.3.6.1.2.1.17.4.3.1.2"),
            ".1.3.6.1.2.1.17.4.3.1.2.2.0.0.0.0.1 = INTEGER: 0\n.1.3.6.1.2.1.17.4.3.1.2.2.0.0.0.0.9 = INTEGER: 1\n");
  EXPECT_EQ(walk("1.3.6.1.2.1.17.4.3.1.3"),
            ".1.3.6.1.2.1.17.4.3.1.3.2.0.0.0.0.1 = INTEGER: 1\n.1.3.6.1.2.1.17.4.3.1.3.2.0.0.0.0.9 = INTEGER: 3\n");
  std::string out = env.snmp({"snmpget", "-v2c", "-c", "quimbo", "127.0.0.1", "1.3.6.1.2.1.17.1.1.0",
                              "1.3.6.1.2.1.17.2.2.0"});
  EXPECT_EQ(out, ".1.3.6.1.2.1.17.1.1.0 = Hex-STRING: 0A 00 00 00 00 BB \n.1.3.6.1.2.1.17.2.2.0 = INTEGER: 32768\n");
  // The static lease: kind 1, state 2, no end; the unbound dynamic one is no row.
  EXPECT_EQ(walk("1.3.6.1.2.1.9999.1.1.6.4.1"),
            ".1.3.6.1.2.1.9999.1.1.6.4.1.4.10.0.0.50 = INTEGER: 1\n"
            ".1.3.6.1.2.1.9999.1.1.6.4.1.5.10.0.0.50 = Gauge32: 4294967295\n"
            ".1.3.6.1.2.1.9999.1.1.6.4.1.7.10.0.0.50 = INTEGER: 2\n"
            ".1.3.6.1.2.1.9999.1.1.6.4.1.8.10.0.0.50 = Hex-STRING: 01 06 00 11 22 33 44 55 \n");
}

TEST_F(Ip, Ipv6AddressKinds) {
  // The network service's IPv6 address table [20,37].
  add("20,37", {"ip6:1=2001:db8::1", "u32:2=64", "u32:3=4"});
  add("20,37", {"ip6:1=fe80::1", "u32:2=64", "u32:3=4"});
  EXPECT_EQ(walk("1.3.6.1.2.1.55.1.8.1.3"),
            ".1.3.6.1.2.1.55.1.8.1.3.4.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1 = INTEGER: 2\n"
            ".1.3.6.1.2.1.55.1.8.1.3.4.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1 = INTEGER: 1\n");
}

}  // namespace
