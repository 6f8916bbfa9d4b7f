// The election on one link, router A (ours, 10.53.0.1) against router B
// (10.53.0.2), which is a second `vrrp` program or keepalived: a table of
// cases, each a start and a few events with the states both must reach.
// Then groups (two interfaces moving as one) between two of ours, and the
// announcements of a new master on the wire.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/vrrp/tests/router.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using testsupport::readText;
using testsupport::waitFor;
using vrrptest::Router;

enum { INIT = 0, MASTER = 1, BACKUP = 2, FAIL = 3 };

// Router B: started with a priority, asked for its state, made to give up
// the mastership (a priority-0 advertisement).
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool start(pid_t ns, unsigned priority) = 0;
  virtual int state() = 0;
  virtual void release() = 0;
  virtual std::string logs() = 0;
};

class OurPeer : public Peer {
 public:
  bool start(pid_t ns, unsigned priority) override {
    return r_.start(ns, vrrptest::oneInterface("dnsv1", "priority=" + std::to_string(priority)));
  }
  int state() override { return r_.state(); }
  // Disabling the interface takes the master down with a priority-0 advertisement.
  void release() override { r_.command("set 2 disabled=1"); }
  std::string logs() override { return r_.logs(); }

 private:
  Router r_;
};

class KeepalivedPeer : public Peer {
 public:
  bool start(pid_t ns, unsigned priority) override {
    char d[] = "/tmp/vrrp_kaXXXXXX";
    if (!mkdtemp(d)) return false;
    dir_ = d;
    std::ofstream f(dir_ + "/ka.conf");
    f << "global_defs {\n  enable_script_security\n  vrrp_version 3\n}\n"
      // An owner (255) starts as master, as ours does.
      << "vrrp_instance V {\n  interface dnsv1\n  state " << (priority == 255 ? "MASTER" : "BACKUP")
      << "\n  virtual_router_id 7\n"
      << "  priority " << priority << "\n  advert_int 1\n  virtual_ipaddress {\n    10.53.0.100/24\n  }\n}\n";
    f.close();
    // keepalived takes a link that is not yet running for a fault until
    // netlink says otherwise, which can be late: start it once the link runs.
    if (!netns::waitLinkRunning(ns, "dnsv1")) return false;
    p_ = netns::spawnIn(ns, {netns::findProgram("keepalived"), "-n", "-l", "-P", "-f", dir_ + "/ka.conf", "-p",
                             dir_ + "/ka.pid", "-r", dir_ + "/kv.pid"},
                        dir_ + "/ka.log");
    return true;
  }
  int state() override {
    std::string log = readText(dir_ + "/ka.log");
    size_t m = log.rfind("Entering MASTER STATE"), b = log.rfind("Entering BACKUP STATE"),
           f = log.rfind("Entering FAULT STATE");
    size_t best = std::string::npos;
    int st = -1;
    for (auto [at, s] : {std::pair<size_t, int>{m, MASTER}, {b, BACKUP}, {f, FAIL}})
      if (at != std::string::npos && (best == std::string::npos || at > best)) best = at, st = s;
    return st;
  }
  // keepalived leaves with a priority-0 advertisement on SIGTERM.
  void release() override { kill(p_.pid(), SIGTERM); }
  std::string logs() override { return "--- keepalived\n" + readText(dir_ + "/ka.log"); }
  ~KeepalivedPeer() override {
    p_.stop();
    if (!dir_.empty() && !::testing::Test::HasFailure()) (void)system(("rm -rf " + dir_).c_str());
  }

 private:
  std::string dir_;
  netns::Process p_;
};

// frr's vrrpd with its zebra, in a run directory of their own; the virtual
// address sits on a macvlan with the virtual MAC, which vrrpd brings up.
class FrrPeer : public Peer {
 public:
  static bool available() { return access("/usr/lib/frr/vrrpd", X_OK) == 0 && access("/usr/lib/frr/zebra", X_OK) == 0; }
  bool start(pid_t ns, unsigned priority) override {
    char d[] = "/tmp/vrrp_frrXXXXXX";
    if (!mkdtemp(d)) return false;
    dir_ = d;
    ns_ = ns;
    std::string ip = netns::findProgram("ip");
    if (!run({ip, "link", "add", "vrrp4-7", "link", "dnsv1", "type", "macvlan", "mode", "bridge"}) ||
        !run({ip, "link", "set", "vrrp4-7", "address", "00:00:5e:00:01:07"}) ||
        !run({ip, "addr", "add", "10.53.0.100/24", "dev", "vrrp4-7"}) || !run({ip, "link", "set", "vrrp4-7", "up"}))
      return false;
    testsupport::writeText(dir_ + "/frr.conf", "interface dnsv1\n vrrp 7 version 3\n vrrp 7 priority " +
                                                   std::to_string(priority) +
                                                   "\n vrrp 7 advertisement-interval 1000\n vrrp 7 ip 10.53.0.100\n");
    // The daemons drop to the frr user, which must reach the directory.
    if (chmod(dir_.c_str(), 0777) != 0) return false;
    zebra_ = netns::spawnIn(ns, daemon("zebra"), dir_ + "/zebra.out");
    if (!testsupport::waitFor([&] { return access((dir_ + "/zserv.api").c_str(), F_OK) == 0; }, 10000)) return false;
    vrrpd_ = netns::spawnIn(ns, daemon("vrrpd"), dir_ + "/vrrpd.out");
    return true;
  }
  int state() override {
    std::string log = readText(dir_ + "/vrrpd.log");
    size_t m = log.rfind("-> Master"), b = log.rfind("-> Backup"), i = log.rfind("-> Initialize");
    size_t best = std::string::npos;
    int st = -1;
    for (auto [at, s] : {std::pair<size_t, int>{m, MASTER}, {b, BACKUP}, {i, INIT}})
      if (at != std::string::npos && (best == std::string::npos || at > best)) best = at, st = s;
    return st;
  }
  // Shutting the virtual router down sends priority 0.
  void release() override {
    run({"/usr/bin/vtysh", "--vty_socket", dir_, "-c", "configure terminal", "-c", "interface dnsv1", "-c",
         "vrrp 7 shutdown"});
  }
  std::string logs() override { return "--- vrrpd\n" + readText(dir_ + "/vrrpd.log"); }
  ~FrrPeer() override {
    vrrpd_.stop();
    zebra_.stop();
    if (!dir_.empty() && !::testing::Test::HasFailure()) (void)system(("rm -rf " + dir_).c_str());
  }

 private:
  // -d is left out: the daemons stay children of the test, which ends them.
  std::vector<std::string> daemon(const char* name) {
    return {std::string("/usr/lib/frr/") + name, "-u", "frr", "-g", "frr", "-f", dir_ + "/frr.conf", "-i",
            dir_ + "/" + name + ".pid", "-z", dir_ + "/zserv.api", "--vty_socket", dir_, "-A", "127.0.0.1",
            "--log", "file:" + dir_ + "/" + name + ".log"};
  }
  bool run(const std::vector<std::string>& argv) {
    netns::Process p = netns::spawnIn(ns_, argv);
    int st = 0;
    pid_t pid = p.pid();
    for (int waited = 0; waited < 10000; waited += 10) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        p.release();
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string dir_;
  pid_t ns_ = 0;
  netns::Process zebra_, vrrpd_;
};

enum PeerKind { kOurs, kKeepalived, kFrr };

struct Event {
  // "release A", "release B", "link down", "link up" (A's parent), "deaf"
  // (A hears no advertisements), "hear"
  const char* action;
  int a, b;            // the states A and B reach
  int withinMs;
};

struct Case {
  const char* name;
  unsigned aPriority;
  bool aPreempt;
  unsigned bPriority;
  bool bFirst;      // B runs alone until it is master, then A starts
  int a, b;         // the states after the start
  int startWithinMs;
  std::vector<Event> events;
};

// Interval 1 s: a backup takes over 3.6 s after the last advertisement (5 s
// more just after its start); one that hears priority 0 after 0.6 s.
const Case kCases[] = {
    {"HigherPriorityWins", 200, true, 100, false, MASTER, BACKUP, 20000, {}},
    // Between two backups of equal priority the first whose timer runs out
    // stays master; address order decides between two masters. A stops
    // hearing B and becomes master too; when it hears B again, A yields.
    {"EqualPriorityHigherAddressWins", 100, true, 100, true, BACKUP, MASTER, 20000,
     {{"deaf", MASTER, MASTER, 8000}, {"hear", BACKUP, MASTER, 5000}}},
    {"PreemptTakesOver", 200, true, 100, true, MASTER, BACKUP, 20000, {}},
    {"NoPreemptLeavesTheMaster", 200, false, 100, true, BACKUP, MASTER, 20000, {}},
    // Without waiting for a master-down time (that would be 8.6 s).
    {"Owner255IsMasterAtOnce", 255, true, 100, true, MASTER, BACKUP, 2500, {}},
    // Well before the 3.6 s master-down time.
    {"PriorityZeroReleaseOfOurs", 200, true, 100, false, MASTER, BACKUP, 20000, {{"release A", INIT, MASTER, 2500}}},
    {"PriorityZeroReleaseOfThePeer", 100, true, 200, false, BACKUP, MASTER, 20000, {{"release B", MASTER, -1, 2500}}},
    {"LinkDownAndUp", 200, true, 100, false, MASTER, BACKUP, 20000,
     {{"link down", FAIL, MASTER, 8000}, {"link up", MASTER, BACKUP, 15000}}},
};

// Runs an nftables script in the test's own namespace.
bool nft(const std::string& dir, const std::string& script) {
  testsupport::writeText(dir + "/rules.nft", script + "\n");
  return netns::runWait({netns::findProgram("nft"), "-f", dir + "/rules.nft"});
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Election : public ::testing::TestWithParam<std::tuple<Case, PeerKind>> {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    PeerKind k = std::get<1>(GetParam());
    if (k == kKeepalived && netns::findProgram("keepalived").empty()) GTEST_SKIP() << "no keepalived";
    if (k == kFrr && !FrrPeer::available()) GTEST_SKIP() << "no frr";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
  }
  netns::PeerNetns peer_;
};

TEST_P(Election, Case) {
  const Case& c = std::get<0>(GetParam());
  std::unique_ptr<Peer> b;
  switch (std::get<1>(GetParam())) {
    case kKeepalived: b.reset(new KeepalivedPeer); break;
    case kFrr: b.reset(new FrrPeer); break;
    default: b.reset(new OurPeer); break;
  }
  Router a;
  std::string fields = "priority=" + std::to_string(c.aPriority) + " preempt=" + (c.aPreempt ? "1" : "0");
  ASSERT_TRUE(a.start(0, vrrptest::oneInterface("dnsv0", fields), false));
  ASSERT_TRUE(b->start(peer_.holder(), c.bPriority));
  auto dump = [&] { return a.logs() + b->logs(); };
  if (c.bFirst) {
    // Only the starting point: the peer may first wait for its link to come
    // up, which can take long on a busy machine.
    ASSERT_TRUE(waitFor([&] { return b->state() == MASTER; }, 60000)) << dump();
  }
  a.startVrrp();
  EXPECT_TRUE(waitFor([&] { return a.state() == c.a && b->state() == c.b; }, c.startWithinMs)) << dump();
  // And it holds: nothing flaps while the master advertises.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(a.state(), c.a) << dump();
  ASSERT_EQ(b->state(), c.b) << dump();
  for (const Event& e : c.events) {
    std::string act = e.action;
    bool ok = true;
    if (act == "release A") a.command("set 2 disabled=1");
    else if (act == "release B") b->release();
    else if (act == "link down") a.command("link 1 down");
    else if (act == "link up") a.command("link 1 up");
    else if (act == "deaf") ok = nft(a.root, "table inet vt {\n chain in {\n  type filter hook input priority 0;\n  ip protocol 112 drop\n }\n}");
    else if (act == "hear") ok = nft(a.root, "delete table inet vt");
    ASSERT_TRUE(ok) << act;
    EXPECT_TRUE(waitFor([&] { return a.state() == e.a && (e.b < 0 || b->state() == e.b); }, e.withinMs))
        << act << "\n" << dump();
  }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Case, PeerKind>>& i) {
  static const char* const kNames[] = {"_Ours", "_Keepalived", "_Frr"};
  return std::string(std::get<0>(i.param).name) + kNames[std::get<1>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, Election,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(kOurs, kKeepalived)),
                         caseName);

// frr as the second kind of peer, on the cases where its side acts: its
// election, its priority-0 release, and its answer to ours leaving and coming back.
std::vector<Case> frrCases() {
  std::vector<Case> v;
  for (const Case& c : kCases)
    for (const char* n : {"HigherPriorityWins", "EqualPriorityHigherAddressWins", "PriorityZeroReleaseOfThePeer", "LinkDownAndUp"})
      if (std::string(c.name) == n) v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(FrrTable, Election, ::testing::Combine(::testing::ValuesIn(frrCases()), ::testing::Values(kFrr)),
                         caseName);

// Groups: on each router an authority (id 2, VRID 7) and a member (id 3,
// VRID 8, on a parent of its own that shares the kernel link).
std::string grouped(const char* kname, unsigned priority) {
  std::string p = std::to_string(priority);
  return std::string("parent 1 ") + kname + " ether1\nparent 4 " + kname + " ether2\n" +
         "vrrp 2 lan parent=1 vrid=7 group=2 priority=" + p + "\n" +
         "vrrp 3 wan parent=4 vrid=8 group=2 priority=" + p + "\naddr4 2 10.53.0.100\naddr4 3 10.53.0.101\n";
}

class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    ASSERT_TRUE(a_.start(0, grouped("dnsv0", 200)));
    ASSERT_TRUE(b_.start(peer_.holder(), grouped("dnsv1", 100)));
    ASSERT_TRUE(reach(MASTER, MASTER, BACKUP, BACKUP, 20000)) << dump();
  }
  bool reach(int a2, int a3, int b2, int b3, int ms) {
    return waitFor([&] { return a_.state(2) == a2 && a_.state(3) == a3 && b_.state(2) == b2 && b_.state(3) == b3; },
                   ms);
  }
  std::string dump() { return a_.logs() + b_.logs(); }
  netns::PeerNetns peer_;
  Router a_, b_;
};

// The member's lost link takes its whole group to fail; the other router's
// group takes over; when the link is back the group comes back as one.
TEST_F(Groups, MemberLinkDownFailsTheGroup) {
  // The member follows its authority: the authority's role is in its report.
  EXPECT_NE(a_.lastStatus(3).find("role=1"), std::string::npos) << a_.lastStatus(3);
  EXPECT_NE(a_.lastStatus(2).find("role=2"), std::string::npos) << a_.lastStatus(2);
  a_.command("link 4 down");
  EXPECT_TRUE(reach(FAIL, FAIL, MASTER, MASTER, 8000)) << dump();
  a_.command("link 4 up");
  EXPECT_TRUE(reach(MASTER, MASTER, BACKUP, BACKUP, 15000)) << dump();
  EXPECT_TRUE(Router::has(a_.vrrpLog(), "All group members are ok now")) << dump();
  // Every transition ran the member's event script with its label.
  for (const char* l : {"vrrp:wan-on-master", "vrrp:wan-on-fail"})
    EXPECT_TRUE(Router::has(a_.scriptLog(), l)) << l << "\n" << dump();
}

// Without its authority the member is not ready and says so; the other
// router's group takes over.
TEST_F(Groups, AuthorityRemovedLeavesTheMemberNotReady) {
  a_.command("remove 2");
  EXPECT_TRUE(waitFor([&] { return a_.lastStatus(3).find("invalid=1") != std::string::npos; }, 5000)) << dump();
  EXPECT_NE(a_.lastStatus(3).find("VRRP Group is not ready!"), std::string::npos) << dump();
  EXPECT_TRUE(Router::has(a_.vrrpLog(), "Group 2 has no master!")) << dump();
  EXPECT_TRUE(waitFor([&] { return b_.state(2) == MASTER && b_.state(3) == MASTER; }, 10000)) << dump();
}

// A new master tells the link where the virtual addresses are: a gratuitous
// ARP for its IPv4 address and unsolicited neighbour advertisements (router
// and override set) for its IPv6 addresses, each twice, 5 s apart.
TEST(Announce, TwoArpsAndTwoNeighbourAdvertisementsFiveSecondsApart) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  std::string tshark = netns::findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "no tshark";
  ASSERT_TRUE(netns::enterOwnNetns());
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  Router a;
  std::string conf = "parent 1 dnsv0 ether1\n"
                     "vrrp 2 v4 parent=1 vrid=7 priority=255\naddr4 2 10.53.0.100\n"
                     "vrrp 3 v6 parent=1 vrid=9 family=2 priority=255\naddr6 1 linklocal\naddr6 3 fd53::100\n";
  ASSERT_TRUE(a.start(0, conf, false));
  std::string cap = a.root + "/cap.txt";
  netns::Process t = peer.run({tshark, "-l", "-n", "-i", "dnsv1", "-f", "arp or icmp6", "-T", "fields", "-e",
                               "frame.time_epoch", "-e", "arp.src.proto_ipv4", "-e", "arp.src.hw_mac", "-e",
                               "icmpv6.nd.na.target_address", "-e", "icmpv6.nd.na.flag.r", "-e",
                               "icmpv6.nd.na.flag.o", "-e", "icmpv6.opt.linkaddr", "-e", "ipv6.dst"},
                              cap);
  // Listening once it shows our pings to the peer.
  std::string ping = netns::findProgram("ping");
  ASSERT_TRUE(waitFor([&] {
    netns::runWait({ping, "-6", "-c", "1", "-W", "1", netns::PeerNetns::kPeer6});
    return readText(cap).find(std::string("\t") + netns::PeerNetns::kPeer6) != std::string::npos;
  }, 20000)) << readText(cap);
  a.startVrrp();
  ASSERT_TRUE(waitFor([&] { return a.state(2) == MASTER && a.state(3) == MASTER; }, 10000)) << a.logs();
  struct Want {
    const char* what;
    std::string needle;
  } wants[] = {
      {"ARP", "10.53.0.100\t00:00:5e:00:01:07"},
      {"NA for the configured address", "fd53::100\t1\t1\t00:00:5e:00:02:09\tff02::1"},
      {"NA for the link-local address", "fe80::200:5eff:fe00:209\t1\t1\t00:00:5e:00:02:09\tff02::1"},
  };
  auto times = [&](const std::string& needle) {
    std::vector<double> v;
    std::istringstream in(readText(cap));
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) v.push_back(atof(line.c_str()));
    return v;
  };
  for (const Want& w : wants)
    EXPECT_TRUE(waitFor([&] { return times(w.needle).size() >= 2; }, 10000)) << w.what << "\n" << readText(cap);
  // Nothing more follows the second round.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const Want& w : wants) {
    std::vector<double> v = times(w.needle);
    ASSERT_EQ(v.size(), 2u) << w.what << "\n" << readText(cap);
    EXPECT_NEAR(v[1] - v[0], 5.0, 0.3) << w.what;
  }
}

}  // namespace

namespace {

// A master at a 0.1 s interval sends ten advertisements a second, counted
// on the other end of the link: sending a frame must not hold up the loop.
TEST(Interval, TenthOfASecondIsKept) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  std::string tshark = netns::findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "no tshark";
  ASSERT_TRUE(netns::enterOwnNetns());
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  Router a;
  ASSERT_TRUE(a.start(0, vrrptest::oneInterface("dnsv0", "priority=255 interval=10"), false));
  std::string cap = a.root + "/cap.txt";
  netns::Process t = peer.run({tshark, "-l", "-n", "-i", "dnsv1", "-f", "ip proto 112", "-T", "fields", "-e",
                               "frame.time_epoch", "-e", "vrrp.prio"},
                              cap);
  a.startVrrp();
  auto times = [&] {
    std::vector<double> v;
    std::istringstream in(readText(cap));
    for (std::string line; std::getline(in, line);)
      if (line.find("\t255") != std::string::npos) v.push_back(atof(line.c_str()));
    return v;
  };
  // Thirty advertisements: the last twenty took about two seconds.
  ASSERT_TRUE(waitFor([&] { return times().size() >= 30; }, 20000)) << readText(cap) << a.logs();
  std::vector<double> v = times();
  double span = v[29] - v[9];
  EXPECT_LT(span, 2.4) << "20 advertisements in " << span << " s";
  EXPECT_GT(span, 1.9) << "20 advertisements in " << span << " s";
}

}  // namespace
