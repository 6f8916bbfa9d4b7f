// netstub's interface and address records against what `ip` shows of the
// same namespace: veth, bridge, VLAN and bond links, counters moved by ping
// traffic, the exclude list, fixture records, and the read-only mode.
#include <arpa/inet.h>

#include <algorithm>

#include "platform/netstub/tests/netstub_env.h"

namespace {

using namespace nstest;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  }
  Env env;
};

TEST_F(LinksTest, RecordsMatchTheKernel) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1 && ip link add br0 type bridge && "
                  "ip link set v1 master br0 && ip link set v0 mtu 1400 && ip link set v0 up && "
                  "ip link set v1 up && ip link set br0 up && ip addr add 10.9.0.1/24 dev v0 && "
                  "ip addr add fd09::1/64 dev br0 nodad"));
  bool vlan = kernelHas("vlan") && run("ip link add link v0 name v0.7 type vlan id 7");
  bool bond = kernelHas("bond") && run("ip link add bd0 type bond && ip link add d0 type veth peer name d1 && "
                                       "ip link set d0 master bd0");
  env.start();
  std::map<std::string, IpLink> ip = ipLinks();
  std::map<std::string, zl::message> ns = env.linksByName();
  ASSERT_FALSE(ns.count("lo")) << "loopback is excluded by default";
  ip.erase("lo");
  ASSERT_EQ(ip.size(), ns.size());
  struct Case {
    const char* name;
    unsigned kind;
  } cases[] = {{"v0", 1}, {"v1", 1}, {"br0", 12}, {"v0.7", 30}, {"bd0", 40}, {"d0", 1}};
  for (const Case& c : cases) {
    if (!ip.count(c.name)) continue;  // a kind this kernel cannot make
    SCOPED_TRACE(c.name);
    const IpLink& k = ip[c.name];
    ASSERT_TRUE(ns.count(c.name));
    const zl::message& r = ns[c.name];
    EXPECT_EQ(r.get(STD_ID, 0u), k.index);
    EXPECT_EQ(r.get(IF_INDEX, 0u), k.index);
    EXPECT_EQ(r.get(IF_KIND, 0u), c.kind);
    EXPECT_EQ(r.get(IF_MTU, 0u), k.mtu);
    EXPECT_EQ(macText(r.find(IF_MAC)), k.mac);
    unsigned master = k.master.empty() ? 0xffffffffu : ip[k.master].index;
    EXPECT_EQ(r.get(IF_MASTER, 0u), master);
  }
  auto members = [&](const char* name) {
    vector<uint32_t> m = ns[name].get(IF_MEMBERS, vector<uint32_t>());
    return std::vector<uint32_t>(m.begin(), m.end());
  };
  EXPECT_EQ(members("br0"), std::vector<uint32_t>{ip["v1"].index});
  if (bond) {
    EXPECT_EQ(members("bd0"), std::vector<uint32_t>{ip["d0"].index});
  }
  if (vlan) {
    EXPECT_EQ(ns["v0.7"].get(zl::u32_id(2002), 0u), ip["v0"].index);
  }
  // Enabled and running follow the kernel's up and carrier.
  EXPECT_EQ(ns["v0"].get(IF_FLAGS, 0u) & 0x501u, 0x501u);
  EXPECT_FALSE(ns["v0"].get(STD_DISABLED, true));

  // Addresses: [20,1] and [20,37] hold what `ip -j addr` shows, with the owner.
  std::vector<zl::message> a4, a6;
  ASSERT_TRUE(env.getAll({20, 1}, a4));
  ASSERT_TRUE(env.getAll({20, 37}, a6));
  std::string ipv4 = sh("ip -4 -o addr show scope global | awk '{print $2, $4}' | sort");
  std::string mine;
  std::vector<std::string> rows;
  for (const zl::message& m : a4) {
    char b[INET_ADDRSTRLEN];
    uint32_t a = m.get(zl::be32_id(1), 0u), mask = ntohl(m.get(zl::be32_id(3), 0u));
    inet_ntop(AF_INET, &a, b, sizeof b);
    std::string owner;
    for (auto& e : ip)
      if (e.second.index == m.get(zl::u32_id(5), 0u)) owner = e.first;
    rows.push_back(owner + " " + b + "/" + std::to_string(__builtin_popcount(mask)));
  }
  std::sort(rows.begin(), rows.end());
  for (const std::string& r : rows) mine += r + "\n";
  EXPECT_EQ(mine, ipv4);
  std::string ipv6 = sh("ip -6 -o addr | awk '$2 != \"lo\" {print $4}' | sort");
  rows.clear();
  for (const zl::message& m : a6) {
    char b[INET6_ADDRSTRLEN];
    const IPAddr6* a = m.find(zl::addr6_id(1));
    ASSERT_TRUE(a);
    inet_ntop(AF_INET6, a->b, b, sizeof b);
    rows.push_back(std::string(b) + "/" + std::to_string(m.get(zl::u32_id(2), 0u)));
    EXPECT_EQ(m.get(zl::u32_id(7), 0u), m.get(zl::u32_id(3), 1u));
  }
  std::sort(rows.begin(), rows.end());
  mine.clear();
  for (const std::string& r : rows) mine += r + "\n";
  EXPECT_EQ(mine, ipv6);
}

// Counters are read at each request: ping traffic to a peer namespace moves
// them by what `ip -s` shows.
TEST_F(LinksTest, CountersFollowTraffic) {
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  env.start();
  auto counters = [&](zl::message& r) {
    zl::message q;
    q.set(STD_ID, ipLinks()["dnsv0"].index);
    q.set(STD_FLAGS, 2u);
    r = env.request({20, 0}, CMD_GETOBJ, q);
    return !zl::isError(r) && r.has(RX_BYTES);
  };
  zl::message before, after;
  IpLink ipBefore = ipLinks()["dnsv0"];
  ASSERT_TRUE(counters(before));
  IpLink ipMid = ipLinks()["dnsv0"];
  ASSERT_TRUE(run("ping -c 20 -i 0.01 -s 1000 -q 10.53.0.2 >/dev/null"));
  IpLink ipAfterPing = ipLinks()["dnsv0"];
  ASSERT_TRUE(counters(after));
  IpLink ipEnd = ipLinks()["dnsv0"];
  // Each reading lies between the kernel's readings around it.
  EXPECT_LE(ipBefore.txBytes, before.get(TX_BYTES, uint64_t(0)));
  EXPECT_GE(ipMid.txBytes, before.get(TX_BYTES, uint64_t(0)));
  EXPECT_LE(ipAfterPing.txBytes, after.get(TX_BYTES, uint64_t(0)));
  EXPECT_GE(ipEnd.txBytes, after.get(TX_BYTES, uint64_t(0)));
  EXPECT_LE(ipAfterPing.rxPackets, after.get(RX_PACKETS, uint64_t(0)));
  EXPECT_GE(ipEnd.rxPackets, after.get(RX_PACKETS, uint64_t(0)));
  // Twenty 1028-byte datagrams each way at least.
  EXPECT_GE(after.get(TX_BYTES, uint64_t(0)) - before.get(TX_BYTES, uint64_t(0)), 20u * 1042u);
  EXPECT_GE(after.get(RX_PACKETS, uint64_t(0)) - before.get(RX_PACKETS, uint64_t(0)), 20u);
  // A get-all page carries fresh counters too.
  std::map<std::string, zl::message> all = env.linksByName();
  EXPECT_GE(all["dnsv0"].get(TX_BYTES, uint64_t(0)), after.get(TX_BYTES, uint64_t(0)));
  if (!netns::findProgram("iperf3").empty()) {
    // A server for every attempt (not "-1"): a client attempt that fails while
    // the server starts would otherwise end a one-off server for good.
    netns::Process server = peer.run({netns::findProgram("iperf3"), "-s", "-B", "10.53.0.2"});
    ASSERT_TRUE(waitFor([&] { return run("iperf3 -c 10.53.0.2 -n 2M >/dev/null 2>&1"); }, 20000));
    zl::message later;
    ASSERT_TRUE(counters(later));
    EXPECT_GE(later.get(TX_BYTES, uint64_t(0)) - after.get(TX_BYTES, uint64_t(0)), 2u << 20);
  }
}

TEST_F(LinksTest, ExcludeListAndLoopback) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1 && ip link add w0 type veth peer name w1"));
  writeText(env.root + "/zelu/etc/netstub", "# test\nexclude v1\nexclude w0\ninclude lo\n");
  env.start();
  std::map<std::string, zl::message> ns = env.linksByName();
  EXPECT_TRUE(ns.count("lo"));
  EXPECT_TRUE(ns.count("v0"));
  EXPECT_TRUE(ns.count("w1"));
  EXPECT_FALSE(ns.count("v1"));
  EXPECT_FALSE(ns.count("w0"));
  // An excluded link is not reachable by id either, nor its addresses.
  ASSERT_TRUE(run("ip addr add 10.7.0.1/24 dev v1"));
  zl::message q;
  q.set(STD_ID, ipLinks()["v1"].index);
  EXPECT_EQ(zl::getErrno(env.request({20, 0}, CMD_GETOBJ, q)), ERR_NOTFOUND);
  std::vector<zl::message> a4;
  ASSERT_TRUE(env.getAll({20, 1}, a4));
  for (const zl::message& m : a4) EXPECT_NE(m.get(zl::u32_id(5), 0u), ipLinks()["v1"].index);
}

TEST_F(LinksTest, FixtureRecordsAreMerged) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1"));
  writeText(env.root + "/zelu/etc/netstub.fixture",
            "[{\"u32:0x10001\": 35, \"str:0x10006\": \"wlan1\", \"u32:0x10003\": \"0x541\"},\n"
            " {\"u32:STD_ID\": \"0x40000100\", \"u32:0x10001\": 18, \"u32:0x10002\": \"0x4000\", "
            "\"str:0x10006\": \"pppoe-out1\"}]\n");
  env.start();
  std::map<std::string, zl::message> ns = env.linksByName();
  ASSERT_TRUE(ns.count("wlan1") && ns.count("pppoe-out1") && ns.count("v0"));
  EXPECT_EQ(ns["wlan1"].get(IF_KIND, 0u), 35u);
  EXPECT_EQ(ns["wlan1"].get(STD_ID, 0u), 0x40000000u);
  EXPECT_EQ(ns["pppoe-out1"].get(STD_ID, 0u), 0x40000100u);
  // The templates select them: by kind, and by category under a mask.
  std::vector<zl::message> kind35, cat;
  zl::message t1, t2;
  t1.set(zl::u32_id(0x10001), 35u);
  t2.set(zl::u32_id(0x10002), 0x4000u);
  t2.set(zl::u32_id(0x10011), 0x4080u);
  ASSERT_TRUE(env.getAll({20, 0}, kind35, t1));
  ASSERT_TRUE(env.getAll({20, 0}, cat, t2));
  ASSERT_EQ(kind35.size(), 1u);
  EXPECT_EQ(kind35[0].get(IF_NAME, string()), string("wlan1"));
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].get(IF_NAME, string()), string("pppoe-out1"));
  // A fixture record takes a change over the bus.
  zl::message set;
  set.set(STD_ID, 0x40000000u);
  set.set(zl::u32_id(0x10003), 0x41u);
  EXPECT_FALSE(zl::isError(env.request({20, 0}, CMD_SETOBJ, set)));
  EXPECT_EQ(env.linksByName()["wlan1"].get(IF_FLAGS, 0u), 0x41u);
}

// The rate code 1102 of an Ethernet link comes from the driver's link
// settings (veth reports 10 Gbit/s, code 6); a driver without a speed and a
// bridge have none.
TEST_F(LinksTest, LinkSpeedFromTheDriver) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1 && ip link add br0 type bridge && "
                  "ip link set v0 up && ip link set v1 up"));
  bool dummy = kernelHas("dummy") && run("ip link add dm0 type dummy");
  env.start();
  std::map<std::string, zl::message> ns = env.linksByName();
  const zl::u32_id rate(1102);
  struct Case {
    const char* name;
    unsigned code;  // 0 = absent
  } cases[] = {{"v0", 6}, {"v1", 6}, {"br0", 0}, {"dm0", 0}};
  for (const Case& c : cases) {
    if (!dummy && std::string(c.name) == "dm0") continue;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ns.count(c.name));
    EXPECT_EQ(ns[c.name].has(rate), c.code != 0);
    EXPECT_EQ(ns[c.name].get(rate, 0u), c.code);
  }
}

TEST_F(LinksTest, BadFixtureIsRefusedWithItsPlace) {
  writeText(env.root + "/bad.fixture", "[{\"u32:0x10001\": 35},\n {\"u32:STD_ID\": 5}]\n");
  netns::Process p = netns::spawnIn(0, {bin("netstub"), "--fixture", env.root + "/bad.fixture"}, env.root + "/netstub.log");
  ASSERT_TRUE(waitFor([&] { return !p.running(); }, 20000));
  EXPECT_NE(env.log().find("line 2"), std::string::npos) << env.log();
  // The NAT table made at start goes with the refused run.
  if (!netns::findProgram("nft").empty()) {
    EXPECT_EQ(sh("nft list tables 2>&1"), "") << env.log();
  }
}

// A fixture of more records than interfaces a router could have is refused
// at once, naming the first record past the bound, and nothing is served.
TEST_F(LinksTest, FixtureOfTooManyRecordsIsRefused) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) text += i ? ",{}" : "{}";
  writeText(env.root + "/many.fixture", text + "]\n");
  netns::Process p = netns::spawnIn(0, {bin("netstub"), "--fixture", env.root + "/many.fixture"}, env.root + "/netstub.log");
  ASSERT_TRUE(waitFor([&] { return !p.running(); }, 60000)) << env.log();
  EXPECT_NE(env.log().find("more than 4096 records"), std::string::npos) << env.log();
}

// Shaping classes of tc are the queues [20,9], their bytes read at each
// request; with none, the table takes writes (see the settings test).
TEST_F(LinksTest, QueuesFromTrafficControl) {
  if (netns::findProgram("tc").empty()) GTEST_SKIP() << "no tc";
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(run("tc qdisc add dev dnsv0 root handle 1: htb default 10 && "
                  "tc class add dev dnsv0 parent 1: classid 1:10 htb rate 100mbit"));
  env.start();
  auto tcBytes = [] {
    std::string out = sh("tc -s class show dev dnsv0 classid 1:10 | awk '/Sent/ {print $2}'");
    return std::stoull(out.empty() ? "0" : out);
  };
  ASSERT_TRUE(run("ping -c 10 -i 0.01 -q 10.53.0.2 >/dev/null"));
  unsigned long long before = tcBytes();
  std::vector<zl::message> queues;
  ASSERT_TRUE(env.getAll({20, 9}, queues));
  unsigned long long after = tcBytes();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].get(zl::string_id(2), string()), string("dnsv0/1:10"));
  uint64_t out = queues[0].get(zl::u64_id(200), uint64_t(0));
  EXPECT_GT(before, 0u);
  EXPECT_LE(before, out);
  EXPECT_GE(after, out);
  zl::message q;
  q.set(STD_ID, queues[0].get(STD_ID, 0u));
  EXPECT_EQ(env.request({20, 9}, CMD_GETOBJ, q).get(zl::string_id(2), string()), string("dnsv0/1:10"));
  EXPECT_EQ(zl::getErrno(env.request({20, 9}, CMD_ADDOBJ, q)), ERR_DENIED);
}

// Enable and disable over the bus act on the kernel link.
TEST_F(LinksTest, DisableAndEnableTheKernelLink) {
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"));
  env.start();
  zl::message set;
  set.set(STD_ID, ipLinks()["v0"].index);
  set.set(STD_DISABLED, true);
  ASSERT_FALSE(zl::isError(env.request({20, 0}, CMD_SETOBJ, set)));
  EXPECT_NE(sh("ip -o link show v0").find("state DOWN"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return env.linksByName()["v0"].get(STD_DISABLED, false); }, 10000));
  set.set(STD_DISABLED, false);
  ASSERT_FALSE(zl::isError(env.request({20, 0}, CMD_SETOBJ, set)));
  EXPECT_TRUE(waitFor([&] { return sh("ip -o link show v0").find("<BROADCAST,MULTICAST,UP") != std::string::npos; }, 10000));
}

// Without root: published read-only, link changes refused, and said so.
TEST_F(LinksTest, ReadOnlyWithoutRoot) {
  if (netns::findProgram("setpriv").empty()) GTEST_SKIP() << "no setpriv";
  ASSERT_TRUE(run("ip link add v0 type veth peer name v1 && ip link set v0 up"));
  ASSERT_TRUE(run("chown -R 65534:65534 " + env.root));
  env.start({}, {netns::findProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_NE(env.log().find("read-only"), std::string::npos) << env.log();
  std::map<std::string, zl::message> ns = env.linksByName();
  ASSERT_TRUE(ns.count("v0"));
  zl::message set;
  set.set(STD_ID, ns["v0"].get(STD_ID, 0u));
  set.set(STD_DISABLED, true);
  EXPECT_EQ(zl::getErrno(env.request({20, 0}, CMD_SETOBJ, set)), ERR_DENIED);
  EXPECT_EQ(sh("ip -o link show v0").find("state DOWN"), std::string::npos);
}

}  // namespace
