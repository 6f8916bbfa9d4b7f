// Two `vrrp` programs synchronising connection tracking, each with its own
// network-service stand-in, in two network namespaces joined by a veth
// pair: the master's table reaches the backup, a backup that takes over
// after the master's death keeps it, and a returning router of higher
// priority takes over only once it holds the table.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/vrrp/tests/ct_tables.h"
#include "services/vrrp/tests/router.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using testsupport::readText;
using testsupport::waitFor;
using vrrptest::Router;
using vrrptest::tableIn;

const char kNote[] = "Connection tracking inactive!";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One router of these tests: syncing, short intervals so that a failover
// takes a fraction of a second.
std::string config(const char* parent, unsigned priority) {
  return vrrptest::oneInterface(parent, "priority=" + std::to_string(priority) + " sync=1 interval=20");
}

class SyncFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot() || netns::findProgram("conntrack").empty()) GTEST_SKIP() << "needs root and conntrack";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    // Under the kernel's automatic event mode an entry records events only
    // when it is made while a ctnetlink listener exists: entries a backup
    // wrote before it became master would never report their deletes.
    // Events always on in both namespaces, as on the router.
    const char* events = "f=/proc/sys/net/netfilter/nf_conntrack_events; ! test -e $f || echo 1 > $f";
    ASSERT_TRUE(netns::runWait({netns::findProgram("sh"), "-c", events}));
    ASSERT_TRUE(peer_.inPeer({netns::findProgram("sh"), "-c", events}));
  }

  // `conntrack <args>` in the namespace held by `ns` (0: this one).
  bool conntrack(pid_t ns, const std::string& args) {
    std::vector<std::string> argv = {netns::findProgram("conntrack")};
    std::istringstream in(args);
    for (std::string w; in >> w;) argv.push_back(w);
    return ns ? peer_.inPeer(argv) : netns::runWait(argv);
  }

  // Starts the router's program and reports connection tracking active to
  // it once it has subscribed (its first report says tracking is inactive).
  void startTracking(Router& r) {
    size_t before = count(readText(r.netLog()), kNote);
    r.startVrrp();
    ASSERT_TRUE(waitFor([&] { return count(readText(r.netLog()), kNote) > before; }, 10000)) << r.logs();
    r.command("conntrack 1");
  }

  // How often the router's sync roles completed an initial synchronisation.
  static size_t synced(const Router& r) { return count(readText(r.vrrpLog()), "Initial CTSYNC complete"); }

  netns::PeerNetns peer_;
};

}  // namespace

// The master runs in the peer namespace, the backup here. Entries present
// before the backup came travel in the initial dump, later ones as events;
// the backup that takes over after a SIGKILL of the master holds them all.
// When the old master returns with its higher priority it becomes backup,
// takes the table back (with what the interim master learned) and only then
// takes over again.
TEST_F(SyncFailover, TableSurvivesTheMastersDeathAndReturn) {
  const pid_t peerNs = peer_.holder();
  ASSERT_TRUE(conntrack(peerNs, "-I -p tcp -s 10.1.0.1 -d 10.2.0.1 --sport 1000 --dport 80 --state ESTABLISHED "
                                "-t 300 -u ASSURED"));
  ASSERT_TRUE(conntrack(peerNs, "-I -p udp -s fd00::1 -d fd00::2 --sport 53 --dport 5353 -t 200"));
  Router a, b;
  // The first master never heard the new backup advertise: it knows it by
  // its configured address. Later they know each other from VRRP.
  ASSERT_TRUE(a.start(peerNs, vrrptest::oneInterface("dnsv1", "priority=200 sync=1 interval=20 remote=10.53.0.1"),
                      false));
  ASSERT_TRUE(b.start(0, config("dnsv0", 100), false));
  startTracking(a);
  ASSERT_TRUE(waitFor([&] { return a.state() == 1; }, 15000)) << a.logs();
  startTracking(b);
  ASSERT_TRUE(waitFor([&] { return b.state() == 2 && synced(b) == 1; }, 15000)) << a.logs() << b.logs();
  ASSERT_TRUE(conntrack(peerNs, "-I -p tcp -s 10.1.0.3 -d 10.2.0.3 --sport 1003 --dport 443 --state ESTABLISHED "
                                "-t 300 -u SEEN_REPLY,ASSURED"));
  std::vector<std::string> table;
  EXPECT_TRUE(waitFor([&] {
    table = tableIn(peerNs);
    return table.size() == 3 && tableIn(0) == table;
  }, 5000)) << vrrptest::conntrackIn(0, "-L") << b.logs();

  kill(a.vrrp.pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return b.state() == 1; }, 10000)) << b.logs();
  EXPECT_TRUE(waitFor([&] { return Router::has(b.vrrpLog(), "office starting CTSYNC MASTER"); }, 5000)) << b.logs();
  EXPECT_EQ(tableIn(0), table) << vrrptest::conntrackIn(0, "-L");

  // The interim master learns a connection; the old master comes back.
  ASSERT_TRUE(conntrack(0, "-I -p udp -s 10.1.0.4 -d 10.2.0.4 --sport 4000 --dport 53 -t 120"));
  startTracking(a);
  ASSERT_TRUE(waitFor([&] { return a.state() == 1 && b.state() == 2; }, 20000)) << a.logs() << b.logs();
  // The interim master handed over only after its initial dump to the
  // returned router was done.
  EXPECT_TRUE(Router::has(a.vrrpLog(), "now MASTER due to CTSYNC report")) << a.logs();
  std::string bLog = readText(b.vrrpLog());
  size_t started = bLog.find("starting CTSYNC MASTER");
  size_t dumped = bLog.find("Initial CTSYNC complete", started);
  size_t handed = bLog.find("now BACKUP due to CTSYNC report");
  ASSERT_NE(handed, std::string::npos) << b.logs();
  EXPECT_LT(dumped, handed) << b.logs();
  EXPECT_EQ(tableIn(peerNs).size(), 4u) << vrrptest::conntrackIn(peerNs, "-L");
  // The interim master, backup again, follows the returned master.
  EXPECT_TRUE(waitFor([&] { return readText(b.vrrpLog()).find("Initial CTSYNC complete", handed) != std::string::npos; },
                      10000))
      << a.logs() << b.logs();
  ASSERT_TRUE(conntrack(peerNs, "-D -p tcp -s 10.1.0.1"));
  EXPECT_TRUE(waitFor([&] {
    table = tableIn(peerNs);
    return table.size() == 3 && tableIn(0) == table;
  }, 5000)) << vrrptest::conntrackIn(0, "-L") << b.logs();
}

// A master whose remote-address names another router streams its table to
// no one else, not even to the backup on its own link.
TEST_F(SyncFailover, RemoteAddressIsTheOnlyPeer) {
  std::string nft = netns::findProgram("nft");
  if (nft.empty()) GTEST_SKIP() << "needs nft";
  const pid_t peerNs = peer_.holder();
  ASSERT_TRUE(peer_.inPeer({nft, "add table ip t"}));
  ASSERT_TRUE(peer_.inPeer({nft, "add chain ip t i { type filter hook input priority 0; }"}));
  ASSERT_TRUE(peer_.inPeer({nft, "add rule ip t i udp dport 8275 counter"}));
  ASSERT_TRUE(conntrack(peerNs, "-I -p tcp -s 10.1.0.1 -d 10.2.0.1 --sport 1000 --dport 80 --state ESTABLISHED "
                                "-t 300 -u ASSURED"));
  Router a, b;
  ASSERT_TRUE(a.start(peerNs, vrrptest::oneInterface("dnsv1", "priority=200 sync=1 interval=20 remote=10.53.0.99"),
                      false));
  ASSERT_TRUE(b.start(0, config("dnsv0", 100), false));
  startTracking(a);
  ASSERT_TRUE(waitFor([&] { return a.state() == 1; }, 15000)) << a.logs();
  startTracking(b);
  ASSERT_TRUE(waitFor([&] { return b.state() == 2; }, 15000)) << b.logs();
  // The backup's hellos reach the master: a few hello periods of them.
  auto received = [&] {
    std::string out = vrrptest::capture("nsenter --net=/proc/" + std::to_string(peerNs) + "/ns/net " + nft +
                                        " list chain ip t i");
    size_t at = out.find("packets ");
    return at == std::string::npos ? 0 : atoi(out.c_str() + at + 8);
  };
  ASSERT_TRUE(waitFor([&] { return received() >= 3; }, 10000)) << a.logs() << b.logs();
  EXPECT_FALSE(Router::has(a.vrrpLog(), "CTSYNC Backup ready")) << a.logs();
  EXPECT_EQ(synced(b), 0u) << b.logs();
  EXPECT_TRUE(tableIn(0).empty()) << vrrptest::conntrackIn(0, "-L");
}

// Two routers that know each other from VRRP: b, master first, dies while
// a is backup; back as backup of higher priority it takes the table and
// the mastership from a through the handover, and a follows it. Another
// host on the link, never heard advertising, then greets the master b as a
// backup of higher priority and answers like one: it gets no answer and no
// table, b neither steps down nor stops being master, and a keeps following
// it.
TEST_F(SyncFailover, HelloFromAHostNeverHeardGetsNothing) {
  std::string py = netns::findProgram("python3");
  if (py.empty()) GTEST_SKIP() << "needs python3";
  const pid_t peerNs = peer_.holder();
  Router a, b;
  ASSERT_TRUE(a.start(peerNs, config("dnsv1", 100), false));
  ASSERT_TRUE(b.start(0, config("dnsv0", 200), false));
  startTracking(b);
  ASSERT_TRUE(waitFor([&] { return b.state() == 1; }, 15000)) << b.logs();
  startTracking(a);
  ASSERT_TRUE(waitFor([&] { return a.state() == 2; }, 15000)) << a.logs();
  // Past a's first master-down time (5.7 s): only b's advertisements,
  // which a has heard then, keep it backup.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  ASSERT_EQ(a.state(), 2) << a.logs();
  kill(b.vrrp.pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return a.state() == 1; }, 15000)) << a.logs();
  const size_t before = synced(a);
  startTracking(b);
  ASSERT_TRUE(waitFor([&] { return b.state() == 1 && a.state() == 2 && synced(a) > before; }, 20000))
      << a.logs() << b.logs();
  ASSERT_TRUE(Router::has(b.vrrpLog(), "now MASTER due to CTSYNC report")) << b.logs();
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(conntrack(0, "-I -p udp -s 10.1.1." + std::to_string(i) + " -d 10.2.0.1 --sport 1000 "
                             "--dport 53 -t 300"));
  std::vector<std::string> table;
  ASSERT_TRUE(waitFor([&] {
    table = tableIn(0);
    return table.size() == 20 && tableIn(peerNs) == table;
  }, 5000)) << vrrptest::conntrackIn(peerNs, "-L") << a.logs();

  // The forger, on the link beside a.
  ASSERT_TRUE(peer_.inPeer({netns::findProgram("ip"), "addr", "add", "10.53.0.50/24", "dev", "dnsv1"}));
  const std::string out = b.root + "/forger.log";
  netns::Process forger = peer_.run(
      {py, std::string(OMB_SOURCE_DIR) + "/services/vrrp/tests/peers/ctsync_script.py", "--forge", "10.53.0.50",
       "10.53.0.1", "6"},
      out);
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return waitpid(forger.pid(), &status, WNOHANG) == forger.pid(); }, 30000));
  forger.release();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(out);
  EXPECT_NE(readText(out).find("answers 0 data 0"), std::string::npos) << readText(out) << b.logs();
  EXPECT_FALSE(Router::has(b.vrrpLog(), "now BACKUP due to CTSYNC report")) << b.logs();
  EXPECT_EQ(b.state(), 1) << b.logs();
  EXPECT_EQ(a.state(), 2) << a.logs();
  // The real backup still follows the master.
  ASSERT_TRUE(conntrack(0, "-I -p udp -s 10.1.2.1 -d 10.2.0.1 --sport 1000 --dport 53 -t 300"));
  EXPECT_TRUE(waitFor([&] {
    table = tableIn(0);
    return table.size() == 21 && tableIn(peerNs) == table;
  }, 5000)) << vrrptest::conntrackIn(peerNs, "-L") << a.logs() << b.logs();
}

namespace {

// A namespace of its own, held by a sleeping process.
netns::Process newNetns() {
  netns::Process p = netns::spawnIn(0, {netns::findProgram("unshare"), "-n", "sleep", "600"});
  std::string own = vrrptest::capture("readlink /proc/self/ns/net");
  std::string path = "readlink /proc/" + std::to_string(p.pid()) + "/ns/net";
  testsupport::waitFor([&] {
    std::string ns = vrrptest::capture(path);
    return !ns.empty() && ns != own;
  }, 5000);
  return p;
}

// Runs a shell command in the namespace of `holder` (0: this one).
bool sh(pid_t holder, const std::string& cmd) {
  std::vector<std::string> argv = {"/bin/sh", "-c", cmd};
  if (holder) argv.insert(argv.begin(), {netns::findProgram("nsenter"), "--net=/proc/" + std::to_string(holder) + "/ns/net"});
  return netns::runWait(argv, 10000);
}

// One router of the stream test: the LAN side (the VRRP link, also the sync
// link) on `lan`, the virtual address 10.60.0.100 its gateway and its
// source address for the servers' network 10.80.0.0/24 beyond; packets of no
// known connection are dropped, mid-stream ones included.
std::string routerSetup(const std::string& lan, const std::string& addr) {
  return "ip addr add " + addr + "/24 dev " + lan + " && ip link set " + lan + " up && ip link set lo up && "
         "ip route add 10.80.0.0/24 dev " + lan + " && sysctl -qw net.ipv4.ip_forward=1 "
         "net.ipv4.conf.all.send_redirects=0 net.ipv4.conf.default.send_redirects=0 net.ipv4.conf." + lan +
         ".send_redirects=0 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 && "
         "nft add table ip t && nft 'add chain ip t f { type filter hook forward priority 0; }' && "
         "nft add rule ip t f ct state invalid drop && "
         "nft 'add chain ip t p { type nat hook postrouting priority 100; }' && "
         "nft add rule ip t p ip daddr 10.80.0.0/24 snat to 10.60.0.100 && "
         "sysctl -qw net.netfilter.nf_conntrack_tcp_loose=0";
}

std::string routerConfig(const char* lan, unsigned priority, const std::string& more = "") {
  return std::string("parent 1 ") + lan + " ether1\nvrrp 2 office parent=1 vrid=7 priority=" +
         std::to_string(priority) + " sync=1 interval=20" + more + "\naddr4 2 10.60.0.100\n";
}

size_t lines(const std::string& path) { return count(readText(path), "\n"); }

}  // namespace

// A client streams to a server through the virtual address, translated to
// it on the way out; the master dies (SIGKILL, then its link goes); the
// backup, holding the connection from the sync, carries the stream on.
TEST_F(SyncFailover, TcpStreamSurvivesTheMastersDeath) {
  if (netns::findProgram("nft").empty() || netns::findProgram("socat").empty()) GTEST_SKIP() << "needs nft and socat";
  const pid_t peerNs = peer_.holder();
  netns::Process lan = newNetns(), server = newNetns();
  const std::string L = std::to_string(lan.pid()), S = std::to_string(server.pid());
  // The LAN: a bridge in its own namespace, which is also the client.
  ASSERT_TRUE(sh(0, "ip link add lanA type veth peer name pA netns " + L));
  ASSERT_TRUE(sh(peerNs, "ip link add lanB type veth peer name pB netns " + L));
  ASSERT_TRUE(sh(lan.pid(), "ip link add sv type veth peer name sS netns " + S));
  ASSERT_TRUE(sh(lan.pid(),
                 "ip link add lanbr type bridge && for p in pA pB sv; do ip link set $p master lanbr up || exit 1; done && "
                 "ip link set lanbr up && ip link set lo up && ip addr add 10.60.0.10/24 dev lanbr && "
                 "ip route add 10.80.0.0/24 via 10.60.0.100 && "
                 "sysctl -qw net.ipv4.conf.all.accept_redirects=0 net.ipv4.conf.lanbr.accept_redirects=0"));
  ASSERT_TRUE(sh(server.pid(),
                 "ip addr add 10.80.0.1/24 dev sS && ip link set sS up && ip link set lo up && "
                 "ip route add 10.60.0.0/24 dev sS && "
                 "sysctl -qw net.ipv4.conf.all.accept_redirects=0 net.ipv4.conf.sS.accept_redirects=0"));
  ASSERT_TRUE(sh(0, routerSetup("lanA", "10.60.0.1")));
  ASSERT_TRUE(sh(peerNs, routerSetup("lanB", "10.60.0.2")));

  Router a, b;
  // The master knows the backup, which it never heard advertise, by its
  // configured address.
  ASSERT_TRUE(a.start(0, routerConfig("lanA", 200, " remote=10.60.0.2"), false));
  ASSERT_TRUE(b.start(peerNs, routerConfig("lanB", 100), false));
  startTracking(a);
  ASSERT_TRUE(waitFor([&] { return a.state() == 1; }, 15000)) << a.logs();
  startTracking(b);
  ASSERT_TRUE(waitFor([&] { return b.state() == 2 && synced(b) == 1; }, 15000)) << a.logs() << b.logs();

  const std::string received = a.root + "/received";
  std::string socat = netns::findProgram("socat");
  netns::Process sink = netns::spawnIn(server.pid(), {socat, "-u", "TCP-LISTEN:7000,reuseaddr",
                                                      "OPEN:" + received + ",creat,append"});
  ASSERT_TRUE(waitFor([&] { return sh(server.pid(), "ss -ltn | grep -q :7000"); }, 5000));
  // The counter ends once its reader is gone (SIGPIPE may be ignored).
  const std::string counter = a.root + "/count.sh";
  testsupport::writeText(counter, "#!/bin/sh\ni=0\nwhile true; do echo $i || exit 0; i=$((i+1)); sleep 0.05; done\n");
  chmod(counter.c_str(), 0755);
  netns::Process source = netns::spawnIn(lan.pid(), {socat, "-u", "EXEC:" + counter, "TCP:10.80.0.1:7000"},
                                         a.root + "/source.log");
  // The connection runs through the master and is on the backup too.
  ASSERT_TRUE(waitFor([&] { return lines(received) >= 10; }, 10000))
      << readText(a.root + "/source.log") << vrrptest::conntrackIn(0, "-L") << a.logs();
  ASSERT_TRUE(waitFor([&] {
    return vrrptest::conntrackIn(peerNs, "-L -p tcp --dport 7000").find("dst=10.60.0.100") != std::string::npos;
  }, 5000)) << vrrptest::conntrackIn(peerNs, "-L") << b.logs();

  kill(a.vrrp.pid(), SIGKILL);
  ASSERT_TRUE(sh(0, "ip link set lanA down"));
  ASSERT_TRUE(waitFor([&] { return b.state() == 1; }, 10000)) << b.logs();
  size_t atFailover = lines(received);
  EXPECT_TRUE(waitFor([&] { return lines(received) >= atFailover + 40; }, 15000))
      << readText(received).size() << " bytes\n" << vrrptest::conntrackIn(peerNs, "-L") << b.logs();
  int status = 0;
  EXPECT_EQ(waitpid(source.pid(), &status, WNOHANG), 0) << "the client's stream ended";
  // Nothing lost or repeated: the numbers run on.
  std::istringstream in(readText(received));
  int expect = 0;
  for (std::string line; std::getline(in, line); ++expect) ASSERT_EQ(atoi(line.c_str()), expect);
}
