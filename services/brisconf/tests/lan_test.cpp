// The LAN side of a mode: bridge, LAN address, DHCP server and the two DNS
// modules, against stand-ins for the network service (20), the bridge (16),
// the DHCP server (23), the address pools (84) and the DNS service (14).
#include <arpa/inet.h>

#include <chrono>

#include "services/brisconf/mods/dhcp_server_mod.h"
#include "services/brisconf/mods/dns_servers_mod.h"
#include "services/brisconf/mods/local_dns_name_mod.h"
#include "services/brisconf/tests/mode_rig.h"

namespace {

using bristest::joined;
using namespace brisconf;

const char* kNet = R"({"tables": [
  {"handler": 0, "objects": [
    {"id": 1, "u32:0x10001": 1, "raw:1001": "020000000001", "u32:65539": 256},
    {"id": 2, "u32:0x10001": 1, "raw:1001": "020000000002"},
    {"id": 3, "u32:0x10001": 1, "raw:1001": "020000000003"},
    {"id": 10, "u32:0x10001": 12}]},
  {"handler": 1, "objects": [
    {"id": 1, "ip:1": "10.0.0.1", "ip:3": "255.255.255.0", "u32:5": 10, "u32:10": 10},
    {"id": 2, "ip:1": "198.51.100.7", "ip:3": "255.255.255.0", "u32:5": 1, "u32:10": 1}]}]})";
// Each entry ties an interface (u32:3) to its bridge (u32:4). Interfaces 2 and 3 are ports of 10,
// and interface 1 belongs to no bridge, so its address is not the LAN's.
const char* kBridge = R"({"tables": [{"handler": 2, "objects": [
  {"id": 1, "u32:3": 2, "u32:4": 10}, {"id": 2, "u32:3": 3, "u32:4": 10}]}]})";
// Server 1 runs on interface 10 and names pool 1 in u32:8. SilentOrMissingPool overwrites that
// field to force a lookup by name.
const char* kDhcp = R"({"tables": [
  {"handler": 0, "objects": [{"id": 1, "u32:7": 10, "u32:8": 1}]},
  {"handler": 2, "objects": [{"id": 1, "ip:1": "10.0.0.0", "ip:2": "255.255.255.0", "ip:9": "255.255.255.0"}]}]})";
// The "byname" rule answers command 4 with id 1, matching the pool object in the table.
// SilentOrMissingPool sends rules of the same name to change this answer.
const char* kPools = R"({"tables": [{"handler": 2, "objects": [
  {"id": 1, "str:10": "dhcp", "ip[]:11": ["10.0.0.100", "10.0.0.200"]}]}],
  "rules": [{"name": "byname", "path": [84, 2], "cmd": 4, "reply": {"u32:STD_ID": 1}}]})";
const char* kDns = R"({"tables": [
  {"handler": 2, "record": {"msg[]:10": [{"ip:1": "8.8.8.8"}, {"ip6:2": "2001:4860::8888"}]}},
  {"handler": 3, "objects": [{"id": 1, "str:1": "router.lan", "ip:5": "10.0.0.1"},
                             {"id": 2, "str:1": "nas.lan", "ip:5": "10.0.0.9"}]}],
  "rules": [{"name": "sets", "path": [14, 2], "cmd": "set", "record": true}]})";

// The result stays in network byte order, as inet_pton stores it, so it compares directly with
// be32 fields. It takes valid dotted quads.
uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The same unbound map stands in for two tables of PortsMod, which this LAN has no entries for.
struct LanMode : SetupMode {
  LanMode(ModeHost* host, ObjMap* ifaces, ObjMap* none, ObjMap* bridgePorts, ObjMap* addrs, ObjMap* servers,
          ObjMap* networks, ObjMap* pools, ObjHolder* dns, ObjMap* entries)
      : SetupMode(host),
        ports(this, ifaces, none, none),
        bridge(this, &ports, bridgePorts),
        lan(this, &bridge, nullptr, addrs),
        dnsServers(this, &bridge, dns),
        localName(this, &lan, entries),
        dhcp(this, &bridge, &lan, servers, networks, pools) {}
  // Members are constructed in this order, and later modules receive pointers to earlier ones: lan
  // needs bridge, localName needs lan, dhcp needs both. Keep a module below those it points to.
  PortsMod ports;
  AltWanBridgeMod bridge;
  LanAddressMod lan;
  DnsServersMod dnsServers;
  LocalDnsNameMod localName;
  DhcpServerMod dhcp;
};

class Lan : public bristest::ModeTest<LanMode> {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFakes({{20, kNet}, {16, kBridge}, {23, kDhcp}, {84, kPools}, {14, kDns}});
  }
  void start() {
    begin(env);
    ifaces.bind({20, 0});
    bridgePorts.bind({16, 2});
    addrs.bind({20, 1});
    servers.bind({23, 0});
    networks.bind({23, 2});
    pools.bind({84, 2});
    dns.bind({14, 2});
    entries.bind({14, 3});
    mode.reset(new LanMode(&rig->mgr, &ifaces, &none, &bridgePorts, &addrs, &servers, &networks, &pools, &dns,
                           &entries));
    addMode(6);
  }
  // Joins the logs service by service in this fixed order, so the text shows order within one
  // service but not between services.
  std::string writes() {
    std::string s;
    for (unsigned service : {20u, 16u, 23u, 84u, 14u}) s += joined(rig->writes(service));
    return s;
  }
  // Counts sets of the upstream server list [14,2]. Writes to the name entries in [14,3] don't
  // match the rule's path and don't raise it.
  unsigned dnsSets() {
    zl::message q;
    q.set(zl::string_id(1), "sets");
    return env.command({14}, faketable::CMD_FT_STATE, q).get(zl::u32_id(2), 0u);
  }

  // "none" is never bound and stays empty.
  ObjMap ifaces, none, bridgePorts, addrs, servers, networks, pools, entries;
  ObjHolder dns;
};

// The fallbacks passed to get() differ from the expected values, so a field missing from the
// record fails the test. Fields 5 and 11 are the LAN address and netmask, 6 the DHCP switch, 12
// and 13 the pool's first and last address.
TEST_F(Lan, ReadsTheLanSide) {
  start();
  zl::message r = rig->ask(6, CMD_GET);
  EXPECT_EQ(r.get(zl::be32_id(5), 0u), ip("10.0.0.1"));
  EXPECT_EQ(r.get(zl::be32_id(11), 0u), ip("255.255.255.0"));
  EXPECT_TRUE(r.get(zl::bool_id(6), false));
  EXPECT_EQ(r.get(zl::be32_id(12), 0u), ip("10.0.0.100"));
  EXPECT_EQ(r.get(zl::be32_id(13), 0u), ip("10.0.0.200"));
}

// Mends lost data: an upstream server without an IPv4 address (an
// IPv6-only one) is shown, and a write of the list keeps it.
TEST_F(Lan, DnsServersKeepEntriesWithoutIpv4) {
  start();
  zl::message r = rig->ask(6, CMD_GET);
  const vector<zl::message>* servers = r.find(zl::message_array_id(19));
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u) << "the IPv6-only entry is shown";
  EXPECT_FALSE((*servers)[1].has(zl::be32_id(1)));

  // The list as shown, sent back: nothing to write.
  zl::message same;
  same.set(zl::message_array_id(19), *servers);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, same)));
  // Gives a late write time to arrive, otherwise a count of 0 would prove nothing.
  rig->settle();
  EXPECT_EQ(dnsSets(), 0u);

  // Entries are compared whole: a changed IPv6 server alone is a change.
  vector<zl::message> changed = *servers;
  // Just the last group differs, 8888 to 8844. A comparison by IPv4 address would find both lists
  // equal and drop the change.
  IPAddr6 other;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:4860::8844", other.b), 1);
  changed[1].set(zl::addr6_id(2), other);
  zl::message set;
  set.set(zl::message_array_id(19), changed);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, set)));
  ASSERT_TRUE(rig->pump([&] { return dnsSets() == 1; }));
  zl::message now = env.command({14, 2}, CMD_GET);
  ASSERT_EQ(now.find(zl::message_array_id(10))->size(), 2u);
  EXPECT_TRUE((*now.find(zl::message_array_id(10)))[1] == changed[1]);
}

// A new LAN address moves the address, the DHCP network and the default
// pool with it, and the router's DNS name follows.
TEST_F(Lan, NewLanAddress) {
  start();
  rig->ask(6, CMD_GET);
  zl::message set;
  set.set(zl::be32_id(5), ip("192.168.7.1"));
  set.set(zl::be32_id(11), ip("255.255.255.0"));
  set.set(zl::be32_id(12), 0u);
  set.set(zl::be32_id(13), 0u);
  zl::message r = rig->ask(6, CMD_SET, set);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  // The reply to the set doesn't mark the end of the writes, so wait for the name entry and the
  // pool. The settle after it lets surplus writes show up in the exact comparison.
  ASSERT_TRUE(rig->pump([&] { return rig->writes(14).size() == 1 && rig->writes(84).size() == 1; }));
  rig->settle();
  EXPECT_EQ(writes(),
            "{\"path\":[20,1],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"ip:0x1\":\"192.168.7.1\","
            "\"ip:0x3\":\"255.255.255.0\",\"u32:0xa\":10,\"u32:STD_ID\":1,\"bool:STD_DISABLED\":false}}\n"
            "{\"path\":[23,2],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"ip:0x1\":\"192.168.7.0\","
            "\"ip:0x2\":\"255.255.255.0\",\"ip[]:0x3\":[\"192.168.7.1\"],\"ip[]:0x4\":[\"192.168.7.1\"],"
            "\"ip:0x9\":\"255.255.255.0\",\"u32:STD_ID\":1}}\n"
            "{\"path\":[84,2],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"str:0xa\":\"dhcp\","
            "\"ip[]:0xb\":[\"192.168.7.2\",\"192.168.7.254\"],\"u32:STD_ID\":1}}\n"
            "{\"path\":[14,3],\"cmd\":\"setobj\",\"id\":1,\"request\":{\"ip:0x5\":\"192.168.7.1\","
            "\"u32:STD_ID\":1}}\n");
  // The record holds the computed start of the pool, not the 0 that was sent.
  EXPECT_EQ(mode->record().get(zl::be32_id(12), 0u), ip("192.168.7.2"));
}

// Address 0 turns the LAN address object off but keeps it in the table, and field 6 false does the
// same for the DHCP server.
TEST_F(Lan, ZeroLanAddressDisablesTheObject) {
  start();
  rig->ask(6, CMD_GET);
  zl::message set;
  set.set(zl::be32_id(5), 0u);
  set.set(zl::bool_id(6), false);
  ASSERT_FALSE(zl::isError(rig->ask(6, CMD_SET, set)));
  ASSERT_TRUE(rig->pump([&] { return rig->writes(20).size() == 1; }));
  rig->settle();
  std::vector<std::string> w = rig->writes(20);
  EXPECT_NE(w[0].find("\"setobj\",\"id\":1"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("\"bool:STD_DISABLED\":true"), std::string::npos) << w[0];
  zl::message q;
  q.set(STD_ID, 1u);
  EXPECT_FALSE(zl::isError(env.command({20, 1}, CMD_GETOBJ, q))) << "disabled, not removed";
  // The server is switched off, the pool left as it is.
  EXPECT_EQ(rig->writes(84).size(), 0u);
  // The position matters here: the disabled flag is expected in the second of the two writes.
  ASSERT_EQ(rig->writes(23).size(), 2u);
  EXPECT_NE(rig->writes(23)[1].find("\"bool:STD_DISABLED\":true"), std::string::npos);
}

// Validation comes before any write; 0 keeps its meaning "off"/"default".
TEST_F(Lan, BadRequestsWriteNothing) {
  start();
  rig->ask(6, CMD_GET);
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, const char*>> fields;  // be32 field, address
  };
  const Case cases[] = {
      {"multicast LAN address", {{5, "224.0.0.9"}}},
      {"loopback LAN address", {{5, "127.0.0.1"}}},
      {"broadcast bridged address", {{100, "255.255.255.255"}}},
      {"holes in the netmask", {{11, "255.0.255.0"}}},
      {"pool outside the LAN", {{12, "10.0.1.5"}, {13, "10.0.1.9"}}},
      {"pool on the broadcast", {{12, "10.0.0.5"}, {13, "10.0.0.255"}}},
      {"pool ends before it starts", {{12, "10.0.0.50"}, {13, "10.0.0.40"}}},
      {"pool in the old network of a new address", {{5, "192.168.7.1"}, {12, "10.0.0.5"}}},
  };
  for (const Case& c : cases) {
    zl::message set;
    for (auto& f : c.fields) set.set(zl::be32_id(f.first), ip(f.second));
    zl::message r = rig->ask(6, CMD_SET, set);
    EXPECT_EQ(zl::getErrno(r), ERR_INVALID) << c.what;
  }
  zl::message ok;
  ok.set(zl::be32_id(5), 0u);
  ok.set(zl::be32_id(11), 0u);
  ok.set(zl::be32_id(12), 0u);
  ok.set(zl::be32_id(13), 0u);
  zl::message dummy;
  // The modules are asked directly because an accepted CMD_SET could write, and the check below
  // wants no writes at all.
  EXPECT_TRUE(mode->lan.validate(ok, dummy));
  EXPECT_TRUE(mode->dhcp.validate(ok, dummy));
  rig->settle();
  EXPECT_EQ(writes(), "");
  EXPECT_FALSE(rig->mgr.store().has(5)) << "no request stored";
}

// A pool service that does not answer is waited for once per load: a set
// in the same load fails at once with that reason (not reported as done).
// A pool that is not found leaves the pool id unknown, and the next set
// adds a pool.
TEST_F(Lan, SilentOrMissingPool) {
  // Must be in place before start(), so that the first load already meets the silence.
  zl::message rule;
  rule.set(zl::string_id(1), R"({"name": "byname", "path": [84, 2], "cmd": 4, "no_reply": true})");
  ASSERT_FALSE(zl::isError(env.command({84}, faketable::CMD_FT_RULES, rule)));
  zl::message unpool;
  unpool.set(STD_ID, 1u);
  // Takes the pool id away from the server object, which leaves the lookup by name as the way to
  // find the pool.
  unpool.set(zl::u32_id(8), 0xffffffffu);
  ASSERT_FALSE(zl::isError(env.command({23, 0}, CMD_SETOBJ, unpool)));
  start();
  auto t0 = std::chrono::steady_clock::now();
  rig->ask(6, CMD_GET);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The lower bound proves that the load really waited for the silent service. The set below must
  // finish in under 5000 ms, which a second wait of this length would exceed.
  EXPECT_GE(waited.count(), 5900);
  EXPECT_EQ(mode->dhcp.poolId(), 0xffffffffu);
  zl::message set;
  set.set(zl::be32_id(12), ip("10.0.0.20"));
  set.set(zl::be32_id(13), ip("10.0.0.30"));
  t0 = std::chrono::steady_clock::now();
  zl::message r = rig->ask(6, CMD_SET, set);
  waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(waited.count(), 5000) << "not waited for again in the same load";
  // The request itself is valid, so the error is ERR_FAILED and not ERR_INVALID. No pool may be
  // added either: without an answer it is unknown whether one exists, and adding could create a
  // second.
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  rig->settle();
  EXPECT_TRUE(rig->writes(84).empty());

  // The pool service answers again, without a pool of that name.
  rule.set(zl::string_id(1), R"({"name": "byname", "path": [84, 2], "cmd": 4, "reply": {}})");
  ASSERT_FALSE(zl::isError(env.command({84}, faketable::CMD_FT_RULES, rule)));
  // The failed lookup is remembered for as long as the mode stays loaded. Without waiting for the
  // unload, the next set would fail again instead of asking anew.
  ASSERT_TRUE(rig->pump([&] { return !rig->mgr.loaded(); }));
  r = rig->ask(6, CMD_SET, set);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  rig->settle();
  std::vector<std::string> w = rig->writes(84);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("\"addobj\""), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("10.0.0.20"), std::string::npos) << w[0];
  // The id is known again once the pool has been added.
  EXPECT_NE(mode->dhcp.poolId(), 0xffffffffu);
}

}  // namespace
