// The real `discovery` program in a namespace of its own, lldpd on the far
// end of a veth pair: what lldpd announces shows up in the neighbour table
// [10,1] and leaves it when lldpd falls silent; broken frames and a flood of
// neighbours from the far side neither stop the program nor grow the table
// past its limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/discovery/cdp.h"
#include "services/discovery/lldp.h"
#include "tests/support/netns.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bin(const std::string& name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

typedef std::vector<uint8_t> Frame;

class DiscoveryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    char tmpl[] = "/tmp/discovery-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/root").c_str(), 0755);
    setenv("OMBRELIX_ROOT", (dir_ + "/root").c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
    log_ = dir_ + "/discovery.log";
    discovery_ = netns::spawnIn(0, {bin("discovery")}, log_);
    ASSERT_TRUE(waitFor([&] { return readFile(log_).find("dnsv0 discover: listening") != std::string::npos; }))
        << readFile(log_);
  }
  void TearDown() override {
    lldpd_.stop();
    discovery_.stop();
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  template <class P>
  bool waitFor(P pred, int ms = 10000) {
    for (int t = 0; t < ms; t += 50) {
      if (pred()) return true;
      usleep(50000);
    }
    return pred();
  }

  // The neighbour table as zcon prints it.
  std::string table(int* rc = nullptr) { return zcon({"10,1", "getall"}, rc); }
  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr) {
    std::string out = dir_ + "/zcon.out";
    std::vector<std::string> argv = {bin("zcon"), "--timeout", "5000"};
    argv.insert(argv.end(), args.begin(), args.end());
    netns::Process p = netns::spawnIn(0, argv, out);
    int st = -1;
    for (int i = 0; i < 1000; i++) {
      if (waitpid(p.pid(), &st, WNOHANG) == p.pid()) {
        p.release();
        break;
      }
      usleep(10000);
    }
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return readFile(out);
  }

  // lldpd on the far end announcing `hold` seconds of validity, CDPv1 on.
  void startLldpd(unsigned hold) {
    std::string lldpd = netns::findProgram("lldpd");
    if (lldpd.empty()) GTEST_SKIP() << "lldpd not installed";
    std::ofstream(dir_ + "/lldpd.conf") << "configure lldp tx-interval 1\nconfigure lldp tx-hold " << hold
                                        << "\nconfigure system hostname peerbox\n";
    lldpd_ = peer_.run({lldpd, "-d", "-cc", "-u", dir_ + "/lldpd.socket", "-I", "dnsv1", "-O", dir_ + "/lldpd.conf"},
                       dir_ + "/lldpd.log");
  }

  // Sends raw frames out of the far end's interface.
  void sendFromPeer(const std::vector<Frame>& frames) { sendOn(peer_.holder(), "dnsv1", frames); }
  // Sends raw frames out of `ifname` in the namespace of process `holder`
  // (0: this one).
  void sendOn(pid_t holder, const char* ifname, const std::vector<Frame>& frames) {
    pid_t pid = fork();
    if (pid == 0) {
      int ns = holder ? open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY) : -1;
      if (holder && (ns < 0 || setns(ns, CLONE_NEWNET) != 0)) _exit(2);
      int s = socket(AF_PACKET, SOCK_RAW, 0);
      struct sockaddr_ll to;
      memset(&to, 0, sizeof to);
      to.sll_family = AF_PACKET;
      to.sll_ifindex = int(if_nametoindex(ifname));
      to.sll_halen = 6;
      for (const Frame& f : frames)
        if (sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(f.size()))
          _exit(3);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "send failed";
  }

  static Frame lldpFrame(uint8_t macTail, const std::string& identity, unsigned srcHigh = 0) {
    LldpAnnounce a;
    a.src = MacAddr{{0x02, 0x11, 0, 0, uint8_t(srcHigh), macTail}};
    a.chassis = a.src;
    a.portId = "port1";
    a.identity = identity.c_str();
    uint8_t f[LLDP_FRAME_MAX];
    unsigned n = lldpCompose(a, f);
    return Frame(f, f + n);
  }

  netns::PeerNetns peer_;
  netns::Process discovery_, lldpd_;
  std::string dir_, log_;
};

TEST_F(DiscoveryProcess, LearnsLldpdAndForgetsItAfterItsHoldTime) {
  startLldpd(3);
  // With CDP forced, lldpd speaks LLDP only once it has heard an LLDP peer.
  std::string t;
  // lldpd speaks LLDP and CDP from one MAC: one record, discovered by both.
  ASSERT_TRUE(waitFor([&] {
    sendOn(0, "dnsv0", {lldpFrame(0x42, "us")});
    t = table();
    return t.find("\"peerbox\"") != std::string::npos && t.find("0x16 u32 = 3") != std::string::npos;
  })) << t << "\n" << readFile(log_) << readFile(dir_ + "/lldpd.log");
  EXPECT_EQ(countOf(t, "\"peerbox\""), 1u) << t;
  EXPECT_NE(t.find("\"dnsv1\""), std::string::npos) << "port name: " << t;
  EXPECT_NE(t.find("10.53.0.2"), std::string::npos) << "management address: " << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(if_nametoindex("dnsv0"))), std::string::npos) << t;

  // Killed with its whole process group, lldpd sends no farewell: the
  // record stays until its hold time runs out, then leaves by itself.
  kill(-lldpd_.pid(), SIGKILL);
  lldpd_.stop();
  t = table();
  EXPECT_NE(t.find("\"peerbox\""), std::string::npos) << "gone before its hold time: " << t;
  int rc = -1;
  EXPECT_TRUE(waitFor([&] {
    t = table(&rc);
    return rc == 0 && countOf(t, "0x16 u32 =") == 0;
  }, 8000)) << t;
  EXPECT_TRUE(discovery_.running());
}

TEST_F(DiscoveryProcess, BrokenFramesAreDroppedAndTheProgramKeepsAnswering) {
  const uint8_t dstLldp[] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
  auto lldpRaw = [&](std::vector<uint8_t> pdu) {
    Frame f(dstLldp, dstLldp + 6);
    for (uint8_t b : {0x02, 0x11, 0, 0, 0, 0x99, 0x88, 0xcc}) f.push_back(b);
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
  };
  Frame good = lldpFrame(1, "goodbox");
  Frame cutCdp;
  {
    CdpAnnounce a;
    a.src = MacAddr{{0x02, 0x11, 0, 0, 0, 0x98}};
    a.identity = "cdpcut";
    uint8_t f[CDP_FRAME_MAX];
    unsigned n = cdpCompose(a, f);
    cutCdp.assign(f, f + n - 3);  // shorter than its 802.3 length says
  }
  Frame badSumCdp;
  {
    CdpAnnounce a;
    a.src = MacAddr{{0x02, 0x11, 0, 0, 0, 0x97}};
    a.identity = "cdpbadsum";
    uint8_t f[CDP_FRAME_MAX];
    unsigned n = cdpCompose(a, f);
    f[n - 1] ^= 0x55;
    badSumCdp.assign(f, f + n);
  }
  std::vector<Frame> broken = {
      // no Time To Live
      lldpRaw({0x02, 0x07, 0x04, 0x02, 0, 0, 0, 0, 2, 0x04, 0x02, 0x05, 'x', 0x0a, 0x01, 'x', 0, 0}),
      // Time To Live of 1 byte
      lldpRaw({0x02, 0x07, 0x04, 0x02, 0, 0, 0, 0, 2, 0x04, 0x02, 0x05, 'x', 0x06, 0x01, 0x10, 0x0a, 0x01, 'x', 0, 0}),
      // a System Name running past the end
      lldpRaw({0x02, 0x07, 0x04, 0x02, 0, 0, 0, 0, 2, 0x04, 0x02, 0x05, 'x', 0x06, 0x02, 0, 120, 0x0a, 0x40, 'x'}),
      // the header alone
      lldpRaw({}),
      cutCdp,
      badSumCdp,
  };
  sendFromPeer(broken);
  sendFromPeer({good});
  std::string t;
  ASSERT_TRUE(waitFor([&] {
    t = table();
    return t.find("\"goodbox\"") != std::string::npos;
  })) << t << readFile(log_);
  EXPECT_EQ(t.find("\"x\""), std::string::npos) << t;
  EXPECT_EQ(t.find("cdpcut"), std::string::npos) << t;
  EXPECT_EQ(t.find("cdpbadsum"), std::string::npos) << t;
  EXPECT_EQ(countOf(t, "0x16 u32 ="), 1u) << t;
  EXPECT_TRUE(discovery_.running());
  // The capabilities the router announces: router and bridge, router on.
  std::string caps = zcon({"10,0", "1"});
  EXPECT_NE(caps.find("0x1 u32 = 20"), std::string::npos) << caps;
  EXPECT_NE(caps.find("0x2 u32 = 16"), std::string::npos) << caps;
}

TEST_F(DiscoveryProcess, AFloodOfNeighboursStopsAtTheLimit) {
  std::vector<Frame> flood;
  for (unsigned i = 0; i < 300; i++) flood.push_back(lldpFrame(uint8_t(i), "flood" + std::to_string(i), i >> 8));
  for (size_t at = 0; at < flood.size(); at += 50) {
    sendFromPeer(std::vector<Frame>(flood.begin() + long(at), flood.begin() + long(std::min(at + 50, flood.size()))));
    usleep(20000);
  }
  std::string t;
  int rc = -1;
  ASSERT_TRUE(waitFor([&] {
    t = table(&rc);
    return countOf(t, "0x16 u32 =") >= 100;
  })) << t;
  usleep(300000);
  t = table(&rc);
  EXPECT_EQ(rc, 0) << t;
  EXPECT_EQ(countOf(t, "0x16 u32 ="), 100u) << "records kept";
  // The records in the table are the first ones heard and keep being served.
  EXPECT_NE(t.find("\"flood0\""), std::string::npos);
  EXPECT_EQ(t.find("\"flood299\""), std::string::npos);
  EXPECT_TRUE(discovery_.running());
}

// An interface that appears while the program runs is listened on too; one
// neighbour MAC heard on two interfaces is two records.
TEST_F(DiscoveryProcess, InterfaceAddedLaterIsHeardToo) {
  std::string ip = netns::findProgram("ip");
  std::string holder = std::to_string(peer_.holder());
  ASSERT_TRUE(netns::runWait({ip, "link", "add", "dnsv2", "type", "veth", "peer", "name", "dnsv3", "netns", holder}));
  ASSERT_TRUE(netns::runWait({ip, "link", "set", "dnsv2", "up"}));
  ASSERT_TRUE(peer_.inPeer({ip, "link", "set", "dnsv3", "up"}));
  ASSERT_TRUE(waitFor([&] { return readFile(log_).find("dnsv2 discover: listening") != std::string::npos; }))
      << readFile(log_);
  Frame f = lldpFrame(7, "twoports");
  sendFromPeer({f});
  sendOn(peer_.holder(), "dnsv3", {f});
  std::string t;
  ASSERT_TRUE(waitFor([&] {
    t = table();
    return countOf(t, "\"twoports\"") == 2;
  })) << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(if_nametoindex("dnsv0"))), std::string::npos) << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(if_nametoindex("dnsv2"))), std::string::npos) << t;
}

}  // namespace
