// Two `vrrp` programs synchronising connection tracking, each with its own
// network-service stand-in, in two network namespaces joined by a veth
// pair: the master's table reaches the backup, a backup that takes over
// after the master's death keeps it, and a returning router of higher
// priority takes over only once it holds the table.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>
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
  ASSERT_TRUE(a.start(peerNs, config("dnsv1", 200), false));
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
