// Two routers on one link, each a `vrrp` program with its own network
// service stand-in on its own runtime root, in two network namespaces joined
// by a veth pair: they elect the higher priority as master, and the backup
// takes over when the master is killed. Then keepalived as the other router.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>

#include "platform/qmsg/checksum.h"
#include "platform/qmsg/message.h"
#include <sys/wait.h>
#include "tests/support/netns.h"
#include "services/vrrp/advert.h"
#include "services/vrrp/vrrp_socket.h"
#include "services/vrrp/tests/router.h"

namespace {

using vrrptest::Router;

std::string slurp(const std::string& path) { return testsupport::readText(path); }

bool waitFor(const std::function<bool()>& cond, int ms) { return testsupport::waitFor(cond, ms); }

// The stand-in's configuration for one router of these tests.
std::string config(const char* parent, unsigned priority, unsigned version = 3, unsigned auth = 0,
                   const char* password = "") {
  std::string f = "priority=" + std::to_string(priority) + " version=" + std::to_string(version) +
                  " auth=" + std::to_string(auth);
  if (*password) f += std::string(" password=") + password;
  return vrrptest::oneInterface(parent, f);
}

// Writes the version 3 checksum of the VRRP message of an IPv4 packet.
void vrrpChecksum(std::vector<unsigned char>& ip) {
  unsigned char pseudo[12] = {};
  memcpy(pseudo, ip.data() + 12, 8);
  pseudo[9] = 112;
  pseudo[11] = (unsigned char)(ip.size() - 20);
  ip[26] = ip[27] = 0;
  unsigned sum = zl::checksumFinish(zl::checksumPart(ip.data() + 20, ip.size() - 20, zl::checksumPart(pseudo, 12, 0)));
  ip[26] = (unsigned char)(sum >> 8), ip[27] = (unsigned char)sum;
}

// Writes the IPv4 header checksum.
void ipChecksum(std::vector<unsigned char>& ip) {
  ip[10] = ip[11] = 0;
  unsigned sum = zl::checksumFinish(zl::checksumPart(ip.data(), 20, 0));
  ip[10] = (unsigned char)(sum >> 8), ip[11] = (unsigned char)sum;
}

// How often `what` occurs in `text`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
  }
  netns::PeerNetns peer_;
};

}  // namespace

TEST_F(Failover, HigherPriorityIsMasterAndTheBackupTakesOverWhenItDies) {
  Router a, b;
  ASSERT_TRUE(a.start(0, config("dnsv0", 200)));
  ASSERT_TRUE(b.start(peer_.holder(), config("dnsv1", 100)));
  EXPECT_TRUE(waitFor([&] { return a.state() == 1 && b.state() == 2; }, 20000))
      << "a: " << slurp(a.netLog()) << slurp(a.vrrpLog()) << "\nb: " << slurp(b.netLog()) << slurp(b.vrrpLog());
  // The backup stays backup while the master advertises.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(b.state(), 2);
  EXPECT_EQ(a.state(), 1);

  EXPECT_EQ(slurp(a.vrrpLog()).find("WARNING"), std::string::npos) << slurp(a.vrrpLog());
  EXPECT_EQ(slurp(b.vrrpLog()).find("WARNING"), std::string::npos) << slurp(b.vrrpLog());
  kill(a.vrrp.pid(), SIGKILL);
  EXPECT_TRUE(waitFor([&] { return b.state() == 1; }, 15000)) << slurp(b.vrrpLog());
}

// keepalived as master (priority 200) on dnsv0 in this namespace,
// advertising every `advertInt` seconds; its files go under `root`.
netns::Process startKeepalived(const std::string& root, unsigned version, const char* advertInt, unsigned auth,
                               const char* password) {
  std::string conf = root + "/keepalived.conf";
  std::ofstream f(conf);
  f << "global_defs {\n  enable_script_security\n  vrrp_version " << version << "\n}\n"
    << "vrrp_instance V {\n  interface dnsv0\n  state MASTER\n  virtual_router_id 7\n"
    << "  priority 200\n  advert_int " << advertInt << "\n  virtual_ipaddress {\n    10.53.0.100/24\n  }\n";
  if (auth) f << "  authentication {\n    auth_type " << (auth == 1 ? "PASS" : "AH") << "\n    auth_pass " << password << "\n  }\n";
  f << "}\n";
  f.close();
  // keepalived takes a link that is not yet running for a fault until
  // netlink says otherwise, which can be late: start it once the link runs.
  EXPECT_TRUE(netns::waitLinkRunning(0, "dnsv0"));
  return netns::spawnIn(0, {netns::findProgram("keepalived"), "-n", "-l", "-P", "-f", conf, "-p", root + "/ka.pid",
                            "-r", root + "/kv.pid"},
                        root + "/keepalived.log");
}

// keepalived (priority 200) is master and ours backup; when keepalived is
// killed ours takes over.
void againstKeepalived(netns::PeerNetns& peer, unsigned version, unsigned auth, const char* password) {
  std::string ka = netns::findProgram("keepalived");
  if (ka.empty()) GTEST_SKIP() << "keepalived is not installed";
  Router b;
  ASSERT_TRUE(b.start(peer.holder(), config("dnsv1", 100, version, auth, password)));
  netns::Process k = startKeepalived(b.root, version, "1", auth, password);
  EXPECT_TRUE(waitFor([&] { return b.state() == 2; }, 20000)) << slurp(b.vrrpLog());
  // Longer than the first master-down time (8.6 s): only keepalived's
  // advertisements keep it backup.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(b.state(), 2) << slurp(b.vrrpLog());
  EXPECT_EQ(slurp(b.vrrpLog()).find("WARNING"), std::string::npos) << slurp(b.vrrpLog());
  // keepalived stays master: nothing of ours made it give way (its start
  // in backup is "Entering BACKUP STATE (init)").
  EXPECT_EQ(slurp(b.root + "/keepalived.log").find("Entering BACKUP STATE\n"), std::string::npos)
      << slurp(b.root + "/keepalived.log");
  kill(k.pid(), SIGKILL);
  EXPECT_TRUE(waitFor([&] { return b.state() == 1; }, 15000)) << slurp(b.vrrpLog());
  k.stop();
  // The key stays inside the program: not in its reports, not in its output.
  if (*password) {
    EXPECT_EQ(slurp(b.netLog()).find("password in status report"), std::string::npos);
    EXPECT_EQ(slurp(b.vrrpLog()).find(password), std::string::npos) << slurp(b.vrrpLog());
  }
}

TEST_F(Failover, AgainstKeepalivedV3) { againstKeepalived(peer_, 3, 0, ""); }

TEST_F(Failover, AgainstKeepalivedV2Ah) { againstKeepalived(peer_, 2, 2, "secret88"); }

// A version 3 backup times its master-down interval from the interval its
// master advertises, not from its own: with keepalived advertising every
// 0.1 s and ours configured for 1 s, ours takes over about 0.36 s after
// keepalived dies (3 x 0.1 s plus the skew), where its own interval would
// give 3.6 s.
TEST_F(Failover, V3BackupTakesTheMastersInterval) {
  if (netns::findProgram("keepalived").empty()) GTEST_SKIP() << "keepalived is not installed";
  Router b;
  ASSERT_TRUE(b.start(peer_.holder(), vrrptest::oneInterface("dnsv1", "priority=100 version=3 interval=100")));
  netns::Process k = startKeepalived(b.root, 3, "0.1", 0, "");
  ASSERT_TRUE(waitFor([&] { return b.state() == 2; }, 20000)) << slurp(b.vrrpLog());
  // Past the first master-down time (8.6 s): only keepalived's
  // advertisements keep it backup.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_EQ(b.state(), 2) << slurp(b.vrrpLog()) << slurp(b.root + "/keepalived.log");
  // The VRRP child dies without a word (a priority 0 farewell would cut
  // the wait short); the parent goes with it.
  pid_t child = pid_t(atoi(slurp(b.root + "/kv.pid").c_str()));
  ASSERT_GT(child, 0);
  auto killed = std::chrono::steady_clock::now();
  kill(child, SIGKILL);
  kill(k.pid(), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return b.state() == 1; }, 15000)) << slurp(b.vrrpLog());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  k.stop();
  RecordProperty("takeover_seconds", std::to_string(took));
  // 3.6 s with the configured interval; the margin is for a loaded machine.
  EXPECT_LT(took, 2.0) << slurp(b.vrrpLog());
}

// A flood of forged advertisements from 4096 sources, each of them a new
// warning, gives at most about one warning line and a few status reports a
// second, and says how many warnings it left out.
TEST_F(Failover, ForgedFloodGivesAWarningASecond) {
  Router b;
  ASSERT_TRUE(b.start(peer_.holder(), config("dnsv1", 100)));
  ASSERT_TRUE(waitFor([&] { return b.state() == 1; }, 20000)) << slurp(b.vrrpLog());
  ASSERT_TRUE(waitFor([&] { return count(slurp(b.netLog()), "status id=2 ") > 0; }, 5000));
  vrrp::AdvertParams p;
  p.version = 3;
  p.vrid = 7;
  p.mac = MacAddr{{0, 0, 0x5e, 0, 1, 7}};
  IPAddr vip{};
  ASSERT_TRUE(vip.fromStr("10.53.0.100", 11));
  p.primary = htonl(0x0a350000u);
  p.vaddrs = {vip.addr};
  int ifindex = int(if_nametoindex("dnsv0"));
  vector<unsigned char> frame;
  ASSERT_TRUE(vrrp::composeAdvert(p, 250, 0, frame));
  std::vector<unsigned char> ip(frame.begin() + 18, frame.end());
  ip[8] = 64;
  const size_t warningsBefore = count(slurp(b.vrrpLog()), "WARNING");
  const size_t reportsBefore = count(slurp(b.netLog()), "status id=2 ");
  auto start = std::chrono::steady_clock::now();
  unsigned sent = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    for (int i = 0; i < 256; ++i, ++sent) {
      unsigned host = 0x0a350000u | (0x1000 + sent % 4096);  // 10.53.16.0 - 10.53.31.255
      ip[12] = (unsigned char)(host >> 24), ip[13] = (unsigned char)(host >> 16);
      ip[14] = (unsigned char)(host >> 8), ip[15] = (unsigned char)host;
      ipChecksum(ip);
      vrrpChecksum(ip);
      std::vector<unsigned char> eth(frame.begin() + 4, frame.begin() + 18);
      eth.insert(eth.end(), ip.begin(), ip.end());
      ASSERT_TRUE(vrrp::sendLinkFrame(ifindex, eth.data(), eth.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The count of what was left out comes with the next warning shown.
  EXPECT_TRUE(waitFor([&] { return Router::has(b.vrrpLog(), "more warnings suppressed"); }, 5000))
      << slurp(b.vrrpLog()).substr(0, 4000);
  // The last warning of the flood goes out once its second is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t warnings = count(slurp(b.vrrpLog()), "WARNING") - warningsBefore;
  size_t reports = count(slurp(b.netLog()), "status id=2 ") - reportsBefore;
  RecordProperty("forged_sent", std::to_string(sent));
  RecordProperty("flood_seconds", std::to_string(seconds));
  RecordProperty("warning_lines", std::to_string(warnings));
  RecordProperty("status_reports", std::to_string(reports));
  EXPECT_GT(sent, 1000u);
  EXPECT_LE(double(warnings), seconds + 4) << sent << " sent in " << seconds << " s";
  EXPECT_LE(double(reports), 2 * seconds + 6) << sent << " sent in " << seconds << " s";
  EXPECT_EQ(b.state(), 1);
}

TEST_F(Failover, SignalCleansUpAndEndsWithStatusOne) {
  Router a;
  ASSERT_TRUE(a.start(0, config("dnsv0", 100)));
  ASSERT_TRUE(waitFor([&] { return a.state() == 2; }, 20000)) << slurp(a.vrrpLog());
  ASSERT_TRUE(waitFor([] { return netns::runWait({netns::findProgram("ip"), "link", "show", "vrrp0"}); }, 5000));
  pid_t pid = a.vrrp.pid();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  // Promptly: not only when the next timer wakes the loop.
  bool ended = waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 3000);
  ASSERT_TRUE(ended) << slurp(a.vrrpLog());
  a.vrrp.release();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(slurp(a.vrrpLog()).find("vrrp SIGNAL 15"), std::string::npos) << slurp(a.vrrpLog());
  // The device went with the instance.
  EXPECT_FALSE(netns::runWait({netns::findProgram("ip"), "link", "show", "vrrp0"}));
}

// A forger on the link sends priority 250 advertisements that each fail one
// check. A master that accepted any of them would give way; ours stays
// master and reports the problem as its warning.
TEST_F(Failover, ForgedAdvertisementsChangeNothing) {
  Router b;
  ASSERT_TRUE(b.start(peer_.holder(), config("dnsv1", 100)));
  ASSERT_TRUE(waitFor([&] { return b.state() == 1; }, 20000)) << slurp(b.vrrpLog());

  vrrp::AdvertParams p;
  p.version = 3;
  p.vrid = 7;
  p.mac = MacAddr{{0, 0, 0x5e, 0, 1, 7}};
  IPAddr src{}, vip{};
  ASSERT_TRUE(src.fromStr("10.53.0.1", 9));
  ASSERT_TRUE(vip.fromStr("10.53.0.100", 11));
  p.primary = src.addr;
  p.vaddrs = {vip.addr};
  int ifindex = int(if_nametoindex("dnsv0"));
  p.devIndex = ifindex;
  struct Forgery {
    const char* name;
    void (*edit)(std::vector<unsigned char>& ip);
    const char* warning;
  } forgeries[] = {
      {"TTL 64", [](std::vector<unsigned char>& ip) { ip[8] = 64; }, "ttl not 255 (64)"},
      {"bad checksum", [](std::vector<unsigned char>& ip) { ip[26] ^= 0x55; }, "bad checksum"},
      {"count above the addresses",
       [](std::vector<unsigned char>& ip) {
         ip[23] = 2;
         vrrpChecksum(ip);
       },
       "bad format"},
      {"short", [](std::vector<unsigned char>& ip) { ip.resize(26), ip[3] = 26; }, "too small (6)"},
      // Not an advertisement: discarded and counted, whatever its priority.
      {"type 2",
       [](std::vector<unsigned char>& ip) {
         ip[20] = 0x32;
         vrrpChecksum(ip);
       },
       "invalid type 2 (3 discarded)"},
  };
  for (const Forgery& f : forgeries) {
    for (int i = 0; i < 3; ++i) {
      vector<unsigned char> frame;
      ASSERT_TRUE(vrrp::composeAdvert(p, 250, 0, frame));
      std::vector<unsigned char> ip(frame.begin() + 18, frame.end());
      f.edit(ip);
      ipChecksum(ip);
      std::vector<unsigned char> eth(frame.begin() + 4, frame.begin() + 18);
      eth.insert(eth.end(), ip.begin(), ip.end());
      ASSERT_TRUE(vrrp::sendLinkFrame(ifindex, eth.data(), eth.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(waitFor([&] { return slurp(b.netLog()).find(f.warning) != std::string::npos; }, 5000))
        << f.name << "\n" << slurp(b.netLog());
    EXPECT_EQ(b.state(), 1) << f.name << "\n" << slurp(b.vrrpLog());
  }
  // A well-formed one from the same sender does move it: the forgeries were
  // refused for their faults only.
  vector<unsigned char> frame;
  ASSERT_TRUE(vrrp::composeAdvert(p, 250, 0, frame));
  ASSERT_TRUE(vrrp::sendLinkFrame(ifindex, frame.data() + 4, frame.size() - 4));
  EXPECT_TRUE(waitFor([&] { return b.state() == 2; }, 5000)) << slurp(b.vrrpLog());
}

namespace {

// The AH sequence numbers one capture saw from 10.53.0.1, in order.
std::vector<uint32_t> ahNumbers(const std::string& cap) {
  std::vector<uint32_t> v;
  std::istringstream in(slurp(cap));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("10.53.0.1\t", 0) == 0) v.push_back(uint32_t(strtoul(line.c_str() + 10, nullptr, 0)));
  return v;
}

}  // namespace

// The AH send counter only grows: it starts above the one kept from the
// last run (here far above the clock, so only the kept one can explain it),
// it is kept over a restart of the program, and once used up the instance
// starts again from 1.
TEST_F(Failover, AhSendCounterIsKeptOverRestartsAndStartsAgainWhenUsedUp) {
  std::string tshark = netns::findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "no tshark";
  Router a;
  ASSERT_TRUE(a.start(0, config("dnsv0", 255, 2, 2, "secret88"), false));
  zl::message perm;
  perm.set(zl::u32_array_id(1), vector<unsigned>{2u, 0xfffffffau});
  vector<unsigned char> flat = perm.flatten();
  ASSERT_EQ(system(("mkdir -p " + a.root + "/ram/zlperm").c_str()), 0);
  testsupport::writeText(a.root + "/ram/zlperm/161.1", std::string(flat.begin(), flat.end()));
  std::string cap = a.root + "/cap.txt";
  netns::Process t = peer_.run({tshark, "-l", "-n", "-i", "dnsv1", "-f", "ip proto 51", "-T", "fields", "-e",
                                "ip.src", "-e", "ah.sequence"},
                               cap);
  ASSERT_TRUE(waitFor([&] { return slurp(cap).find("Capturing on") != std::string::npos; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  a.startVrrp();
  ASSERT_TRUE(waitFor([&] { return ahNumbers(cap).size() >= 2; }, 10000)) << slurp(cap) << a.logs();
  EXPECT_GE(ahNumbers(cap)[0], 0xfffffffbu) << slurp(cap);
  // A stop by signal keeps the counter.
  kill(a.vrrp.pid(), SIGTERM);
  int st = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(a.vrrp.pid(), &st, WNOHANG) == a.vrrp.pid(); }, 5000));
  a.vrrp.release();
  size_t before = ahNumbers(cap).size();
  uint32_t last = ahNumbers(cap).back();
  a.startVrrp();
  // Until the numbers are used up, then from 1 again.
  ASSERT_TRUE(waitFor([&] {
    std::vector<uint32_t> v = ahNumbers(cap);
    return v.size() > before && v.back() < 0x10;
  }, 15000)) << slurp(cap) << a.logs();
  std::vector<uint32_t> v = ahNumbers(cap);
  EXPECT_GT(v[before], last) << slurp(cap);
  EXPECT_TRUE(Router::has(a.vrrpLog(), "anti-cycle")) << a.logs();
}

// An interface that synchronises connection tracking says so while the
// network service reports tracking inactive, and stops saying it once the
// service reports it active.
TEST_F(Failover, ConnectionTrackingNoteFollowsTheTrackingState) {
  Router a;
  ASSERT_TRUE(a.start(0, vrrptest::oneInterface("dnsv0", "priority=200 sync=1")));
  const char* note = "Connection tracking inactive!";
  ASSERT_TRUE(waitFor([&] { return a.lastStatus().find(note) != std::string::npos; }, 10000)) << a.logs();
  a.command("conntrack 1");
  EXPECT_TRUE(waitFor([&] { return Router::has(a.vrrpLog(), "conntrackNotify: enabled:1 active4:1"); }, 5000))
      << a.logs();
  EXPECT_TRUE(waitFor([&] { return a.lastStatus().find(note) == std::string::npos; }, 5000)) << a.logs();
  a.command("conntrack 0");
  EXPECT_TRUE(waitFor([&] { return a.lastStatus().find(note) != std::string::npos; }, 5000)) << a.logs();
}
