// LLDP-MIB and the private neighbour table over the real neighbour-discovery
// service `discovery`, which learns lldpd on the far end of a veth pair.
#include <net/if.h>

#include "services/snmp/tests/agent_env.h"
#include "tests/support/discovery_feed.h"

namespace {

using snmptest::count;

class Lldp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp() || netns::findProgram("lldpd").empty())
      GTEST_SKIP() << "needs root, network namespaces, lldpd and the net-snmp tools";
    ASSERT_TRUE(peer.start());
    chmod(env.root.c_str(), 0755);  // lldpd drops its privileges
    env.startSystem();
    env.zcon({"24,2", "set", "str:22=7.1test", "str:44=x86"});
    // discovery takes its interfaces and settings from the network service
    // and the system id from 65: fakes as discovery's peers hold them, the
    // agent reads [20,0] from it too.
    env.startDiscoveryPeer(20);
    env.startDiscoveryPeer(65);
    int rc = -1;
    std::string out = env.zcon({"65", "set", "str:1=SYSID-1"}, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = env.zcon(discfeed::settingsSet(), &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string added = env.zcon(discfeed::interfaceAdd("ether1", "dnsv0", if_nametoindex("dnsv0"), discfeed::macHex("dnsv0")));
    size_t id = added.find("STD_ID u32 = ");
    ASSERT_NE(id, std::string::npos) << added;
    ifId = atoi(added.c_str() + id + 13);
    discovery = netns::spawnIn(0, {env.bin("discovery")}, env.root + "/discovery.log");
    ASSERT_TRUE(snmptest::waitFor([&] { return snmptest::readText(env.root + "/discovery.log").find("ether1 discover: enable") != std::string::npos; }, 10000))
        << snmptest::readText(env.root + "/discovery.log");
    // lldpd's files stay out of the directory the net-snmp tools read.
    std::string dir = env.root + "/lldpd";
    mkdir(dir.c_str(), 0755);
    std::string conf = dir + "/lldpd.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("configure lldp tx-interval 1\nconfigure system hostname peerbox\n"
          "configure system description \"far end\"\nconfigure lldp portidsubtype ifname\n"
          "configure system capabilities enabled router\n",
          f);
    fclose(f);
    lldpd = peer.run({netns::findProgram("lldpd"), "-d", "-u", dir + "/lldpd.socket", "-I", "dnsv1", "-O", conf},
                     dir + "/lldpd.log");
    ASSERT_TRUE(snmptest::waitFor([&] { return env.zcon({"10,1", "getall"}).find("peerbox") != std::string::npos; }, 15000))
        << env.zcon({"10,1", "getall"}) << snmptest::readText(env.root + "/lldpd/lldpd.log") << snmptest::readText(env.root + "/discovery.log");
    env.startAgent();
  }
  void TearDown() override {
    lldpd.stop();
    discovery.stop();
  }
  std::string walk(const char* oid) { return env.snmp({"snmpwalk", "-v2c", "-c", "quimbo", "127.0.0.1", oid}); }
  snmptest::Env env;
  netns::PeerNetns peer;
  netns::Process discovery, lldpd;
  int ifId = -1;  // ether1 in [20,0]
};

TEST_F(Lldp, RemoteSystemsAndLocalSystem) {
  std::string table = env.zcon({"10,1", "getall"});
  // The neighbour's local port and id make the index: 0.<port>.<id>.
  size_t at = table.find("0x4 u32 = ");
  ASSERT_NE(at, std::string::npos) << table;
  std::string port = std::to_string(atoi(table.c_str() + at + 10));
  EXPECT_EQ(port, std::to_string(ifId)) << table;  // heard on ether1
  std::string index = "0." + port + ".";
  std::string rem = walk("1.0.8802.1.1.2.1.4.1.1");
  EXPECT_NE(rem.find(".1.0.8802.1.1.2.1.4.1.1.4." + index), std::string::npos) << rem;
  EXPECT_NE(rem.find(" = STRING: \"peerbox\"\n"), std::string::npos) << rem;
  EXPECT_NE(rem.find(" = STRING: \"far end\"\n"), std::string::npos) << rem;
  EXPECT_NE(rem.find(" = STRING: \"dnsv1\"\n"), std::string::npos) << rem;
  // Capabilities in LLDP-MIB bit order: router is bit 4 (0x08), bridge
  // bit 2 (0x20); the peer enables only router.
  EXPECT_NE(rem.find(".1.0.8802.1.1.2.1.4.1.1.12." + index), std::string::npos) << rem;
  size_t enabled = rem.find(".1.0.8802.1.1.2.1.4.1.1.12.");
  EXPECT_NE(rem.substr(enabled, rem.find('\n', enabled) - enabled).find("= Hex-STRING: 08"), std::string::npos) << rem;
  EXPECT_EQ(count(rem, "\n"), 8) << rem;  // columns 4 to 7 and 9 to 12
  // The chassis id is the peer's MAC as text.
  size_t chassis = rem.find(".1.0.8802.1.1.2.1.4.1.1.5.");
  ASSERT_NE(chassis, std::string::npos);
  std::string mac = rem.substr(chassis, rem.find('\n', chassis) - chassis);
  EXPECT_EQ(count(mac, ":"), 6) << mac;  // "... = STRING: "AA:BB:CC:DD:EE:FF""

  std::string man = walk("1.0.8802.1.1.2.1.4.2.1");
  EXPECT_EQ(count(man, "\n"), 2) << man;

  // The router's own: name from the system service, capabilities from
  // discovery's main handler (router and bridge supported, router enabled).
  std::string own = env.snmp({"snmpget", "-Ox", "-v2c", "-c", "quimbo", "127.0.0.1", "1.0.8802.1.1.2.1.3.3.0",
                              "1.0.8802.1.1.2.1.3.4.0", "1.0.8802.1.1.2.1.3.5.0", "1.0.8802.1.1.2.1.3.6.0"});
  EXPECT_EQ(own,
            ".1.0.8802.1.1.2.1.3.3.0 = Hex-STRING: 72 6F 75 74 65 72 31 \n"  // "router1"
            ".1.0.8802.1.1.2.1.3.4.0 = Hex-STRING: 42 65 6C 76 61 6E 74 69 20 4F 6D 62 72 65 6C 69 \n"
            "78 20 37 2E 31 74 65 73 74 20 78 38 36 \n"  // "Belvanti Ombrelix 7.1test x86"
            ".1.0.8802.1.1.2.1.3.5.0 = Hex-STRING: 28 \n"
            ".1.0.8802.1.1.2.1.3.6.0 = Hex-STRING: 08 \n");

  // The private neighbour table: identity and local port.
  std::string priv = walk("1.3.6.1.4.1.50613.1.1.11.1.1.6");
  EXPECT_NE(priv.find(" = STRING: \"peerbox\"\n"), std::string::npos) << priv;
  priv = walk("1.3.6.1.4.1.50613.1.1.11.1.1.8");
  EXPECT_NE(priv.find(" = INTEGER: " + port + "\n"), std::string::npos) << priv;
}

}  // namespace
