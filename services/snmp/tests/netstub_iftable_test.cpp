// ifTable and ifXTable over the network service netstub (not a stand-in):
// snmpwalk of the agent in the test's namespace shows the namespace's
// interfaces as `ip -s link` shows them, counters included.
#include <map>

#include "services/snmp/tests/agent_env.h"

namespace {

class NetstubIfTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(netns::runWait({"/bin/sh", "-c",
                                "ip link add v0 type veth peer name v1 && ip link add br0 type bridge && "
                                "ip link set v1 master br0 && ip link set v0 mtu 1400 && "
                                // every byte printable: still shown as a MAC
                                "ip link set v0 address 76:47:5c:30:69:31 && ip link set v0 up"}));
    env.startSystem();
    setenv("ZL_SERVICE", "20", 1);
    env.fakes.push_back(netns::spawnIn(0, {env.bin("netstub")}, env.root + "/netstub.log"));
    unsetenv("ZL_SERVICE");
    ASSERT_TRUE(snmptest::waitFor([&] { return env.zcon({"20,17", "get"}).find("error") == std::string::npos; }));
    env.startAgent();
  }
  // Column `oid` of the walk: row index -> value text. `hex` prints octet
  // strings as hex pairs even when every byte happens to be printable (a
  // random MAC such as 76:47:5c:30:69:31 would otherwise show as text).
  std::map<unsigned, std::string> column(const std::string& oid, bool hex = false) {
    std::vector<std::string> argv = {"snmpwalk", "-v2c", "-c", "quimbo"};
    if (hex) argv.push_back("-Ox");
    argv.push_back("127.0.0.1");
    argv.push_back(oid);
    std::istringstream out(env.snmp(argv));
    std::map<unsigned, std::string> rows;
    std::string line;
    while (std::getline(out, line)) {
      size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq), v = line.substr(eq + 3);
      size_t colon = v.find(": ");
      v = colon == std::string::npos ? v : v.substr(colon + 2);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      rows[unsigned(std::stoul(name.substr(name.rfind('.') + 1)))] = v;
    }
    return rows;
  }
  // `ip -s -o link` fields of one interface: index, mtu, MAC, rx and tx bytes.
  struct IpRow {
    std::string name, mac;
    unsigned mtu = 0;
    unsigned long long rx = 0, tx = 0;
  };
  std::map<unsigned, IpRow> ipRows() {
    std::string out = env.runTool({"/bin/sh", "-c",
                                   "ip -s -o link | sed 's/\\\\//g' | awk '{i=$1; a=\"-\"; sub(\":\",\"\",i); n=$2; "
                                   "sub(\":$\",\"\",n); sub(\"@.*\",\"\",n); for(k=1;k<=NF;k++){if($k==\"mtu\")m=$(k+1); "
                                   "if($k==\"link/ether\")a=$(k+1); if($k==\"RX:\")r=$(k+7); if($k==\"TX:\")t=$(k+7)} "
                                   "print i, n, m, a, r, t}'"});
    std::map<unsigned, IpRow> rows;
    std::istringstream in(out);
    unsigned index;
    IpRow r;
    while (in >> index >> r.name >> r.mtu >> r.mac >> r.rx >> r.tx)
      if (r.name != "lo") rows[index] = r;
    return rows;
  }
  snmptest::Env env;
  netns::PeerNetns peer;
};

TEST_F(NetstubIfTable, WalkMatchesIpLink) {
  ASSERT_TRUE(netns::runWait({"/bin/ping", "-c", "10", "-i", "0.01", "-q", netns::PeerNetns::kPeer4}, 20000));
  std::map<unsigned, IpRow> before = ipRows();
  std::map<unsigned, std::string> descr = column("1.3.6.1.2.1.2.2.1.2"), mtu = column("1.3.6.1.2.1.2.2.1.4"),
                                   phys = column("1.3.6.1.2.1.2.2.1.6", true), name = column("1.3.6.1.2.1.31.1.1.1.1"),
                                   hcIn = column("1.3.6.1.2.1.31.1.1.1.6"), hcOut = column("1.3.6.1.2.1.31.1.1.1.10"),
                                   in32 = column("1.3.6.1.2.1.2.2.1.10");
  std::map<unsigned, IpRow> after = ipRows();
  ASSERT_EQ(before.size(), 4u);  // dnsv0, v0, v1, br0
  ASSERT_EQ(descr.size(), before.size()) << env.log();
  for (auto& e : before) {
    unsigned i = e.first;
    SCOPED_TRACE(e.second.name);
    EXPECT_EQ(descr[i], e.second.name);
    EXPECT_EQ(name[i], e.second.name);
    EXPECT_EQ(mtu[i], std::to_string(e.second.mtu));
    // The MAC as net-snmp prints it: hex pairs with spaces, upper case.
    std::string mac;
    for (char c : e.second.mac) mac += c == ':' ? ' ' : char(toupper(c));
    std::string shown = phys[i];
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    EXPECT_EQ(shown, mac);
    unsigned long long in = std::stoull(hcIn[i]), out = std::stoull(hcOut[i]);
    EXPECT_LE(e.second.rx, in);
    EXPECT_GE(after[i].rx, in);
    EXPECT_LE(e.second.tx, out);
    EXPECT_GE(after[i].tx, out);
    // ifInOctets is walked after ifHCInOctets, from a reading of its own:
    // the low 32 bits of a count between the two `ip` readings.
    unsigned long long in32v = std::stoull(in32[i]);
    EXPECT_LE(e.second.rx & 0xffffffffull, in32v);
    EXPECT_GE(after[i].rx & 0xffffffffull, in32v);
  }
  // The peer's interface carried the ping traffic.
  for (auto& e : before)
    if (e.second.name == "dnsv0") {
      EXPECT_GT(std::stoull(hcIn[e.first]), 10u * 84u);
    }
}

}  // namespace
