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

// keepalived (priority 200) is master and ours backup; when keepalived is
// killed ours takes over.
void againstKeepalived(netns::PeerNetns& peer, unsigned version, unsigned auth, const char* password) {
  std::string ka = netns::findProgram("keepalived");
  if (ka.empty()) GTEST_SKIP() << "keepalived is not installed";
  Router b;
  ASSERT_TRUE(b.start(peer.holder(), config("dnsv1", 100, version, auth, password)));
  std::string conf = b.root + "/keepalived.conf";
  std::ofstream f(conf);
  f << "global_defs {\n  enable_script_security\n  vrrp_version " << version << "\n}\n"
    << "vrrp_instance V {\n  interface dnsv0\n  state MASTER\n  virtual_router_id 7\n"
    << "  priority 200\n  advert_int 1\n  virtual_ipaddress {\n    10.53.0.100/24\n  }\n";
  if (auth) f << "  authentication {\n    auth_type " << (auth == 1 ? "PASS" : "AH") << "\n    auth_pass " << password << "\n  }\n";
  f << "}\n";
  f.close();
  netns::Process k = netns::spawnIn(0, {ka, "-n", "-l", "-P", "-f", conf, "-p", b.root + "/ka.pid", "-r",
                                        b.root + "/kv.pid"},
                                    b.root + "/keepalived.log");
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
         unsigned char pseudo[12] = {};
         memcpy(pseudo, ip.data() + 12, 8);
         pseudo[9] = 112;
         pseudo[11] = (unsigned char)(ip.size() - 20);
         ip[26] = ip[27] = 0;
         unsigned sum = zl::checksumFinish(zl::checksumPart(ip.data() + 20, ip.size() - 20, zl::checksumPart(pseudo, 12, 0)));
         ip[26] = (unsigned char)(sum >> 8), ip[27] = (unsigned char)sum;
       },
       "bad format"},
      {"short", [](std::vector<unsigned char>& ip) { ip.resize(26), ip[3] = 26; }, "too small (6)"},
  };
  for (const Forgery& f : forgeries) {
    for (int i = 0; i < 3; ++i) {
      vector<unsigned char> frame;
      ASSERT_TRUE(vrrp::composeAdvert(p, 250, 0, frame));
      std::vector<unsigned char> ip(frame.begin() + 18, frame.end());
      f.edit(ip);
      ip[10] = ip[11] = 0;
      unsigned sum = zl::checksumFinish(zl::checksumPart(ip.data(), 20, 0));
      ip[10] = (unsigned char)(sum >> 8), ip[11] = (unsigned char)sum;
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
