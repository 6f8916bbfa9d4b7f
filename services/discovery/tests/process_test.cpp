// The real `discovery` program in a namespace of its own, lldpd on the far
// end of a veth pair: what lldpd announces shows up in the neighbour table
// [10,1] and leaves it when lldpd falls silent; broken frames and a flood of
// neighbours from the far side neither stop the program nor grow the table
// past its limit.
#include <arpa/inet.h>
#include <net/if.h>

#include <fstream>

#include "services/discovery/cdp.h"
#include "services/discovery/lldp.h"
#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

class DiscoveryProcess : public DiscEnv {
 protected:
  void SetUp() override {
    DiscEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startStandard();
  }
  void TearDown() override {
    lldpd_.stop();
    DiscEnv::TearDown();
  }
  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr) { return here_.zcon(args, rc); }
  std::string readFile(const std::string& path) { return slurp(path); }
  template <class P>
  bool waitFor(P pred, int ms = 10000) {
    return waitUntil(pred, ms);
  }
  // Runs the interface's tick now (command 2 without changes), which ages
  // its neighbours.
  void tickNow() { zcon({"10,0", "2", "bool:1=true", "u32:2=" + std::to_string(ifId_)}); }

  // lldpd on the far end announcing `hold` seconds of validity, CDPv1 on.
  void startLldpd(unsigned hold) {
    std::string lldpd = netns::findProgram("lldpd");
    if (lldpd.empty()) GTEST_SKIP() << "lldpd not installed";
    std::ofstream(dir_ + "/lldpd.conf") << "configure lldp tx-interval 1\nconfigure lldp tx-hold " << hold
                                        << "\nconfigure system hostname peerbox\n";
    lldpd_ = peer_.run({lldpd, "-d", "-cc", "-u", dir_ + "/lldpd.socket", "-I", "dnsv1", "-O", dir_ + "/lldpd.conf"},
                       dir_ + "/lldpd.log");
  }

  void sendOn(pid_t holder, const char* ifname, const std::vector<Frame>& frames) {
    ASSERT_TRUE(disctest::sendOn(holder, ifname, frames)) << "send failed";
  }
  void sendFromPeer(const std::vector<Frame>& frames) { sendOn(peer_.holder(), "dnsv1", frames); }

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

  netns::Process lldpd_;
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
  })) << t << "\n" << here_.log() << readFile(dir_ + "/lldpd.log");
  EXPECT_EQ(countOf(t, "\"peerbox\""), 1u) << t;
  EXPECT_NE(t.find("\"dnsv1\""), std::string::npos) << "port name: " << t;
  EXPECT_NE(t.find("10.53.0.2"), std::string::npos) << "management address: " << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(ifId_)), std::string::npos) << t;

  // Killed with its whole process group, lldpd sends no farewell: the
  // record stays until its hold time runs out, then leaves by itself.
  kill(-lldpd_.pid(), SIGKILL);
  lldpd_.stop();
  t = table();
  EXPECT_NE(t.find("\"peerbox\""), std::string::npos) << "gone before its hold time: " << t;
  int rc = -1;
  EXPECT_TRUE(waitFor([&] {
    tickNow();
    t = table(&rc);
    return rc == 0 && countOf(t, "0x16 u32 =") == 0;
  }, 8000)) << t;
  EXPECT_TRUE(here_.discovery().running());
}

// lldpd stopped with SIGTERM sends its shutdown LLDPDU (Time To Live 0):
// its record leaves at once, not at the end of its hold time. So does the
// record of a neighbour that sends one of its own making.
TEST_F(DiscoveryProcess, ShutdownLldpduRemovesTheNeighbourAtOnce) {
  startLldpd(60);
  std::string t;
  ASSERT_TRUE(waitFor([&] {
    sendOn(0, "dnsv0", {lldpFrame(0x42, "us")});
    t = table();
    // Heard by LLDP too (0x16: discovered by CDP and LLDP).
    return t.find("\"peerbox\"") != std::string::npos && t.find("0x16 u32 = 3") != std::string::npos;
  })) << t << "\n" << here_.log() << readFile(dir_ + "/lldpd.log");
  kill(lldpd_.pid(), SIGTERM);
  // Well within its hold time of 60 s and with no tick of the interface.
  EXPECT_TRUE(waitFor([&] {
    t = table();
    return t.find("\"peerbox\"") == std::string::npos;
  }, 5000)) << t << readFile(dir_ + "/lldpd.log");
  lldpd_.stop();

  const uint8_t dstLldp[] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
  auto announce = [&](uint8_t ttl) {
    Frame f(dstLldp, dstLldp + 6);
    for (uint8_t b : {0x02, 0x11, 0, 0, 0, 0x77, 0x88, 0xcc}) f.push_back(b);
    const uint8_t pdu[] = {0x02, 0x07, 0x04, 0x02, 0x11, 0, 0, 0, 0x77, 0x04, 0x03, 0x05, 'p', '1', 0x06, 0x02, 0, ttl,
                           0x0a, 0x06, 'l', 'e', 'a', 'v', 'e', 'r', 0, 0};
    f.insert(f.end(), pdu, pdu + sizeof pdu);
    return f;
  };
  sendFromPeer({announce(120)});
  ASSERT_TRUE(waitFor([&] {
    t = table();
    return t.find("\"leaver\"") != std::string::npos;
  })) << t << here_.log();
  sendFromPeer({announce(0)});
  EXPECT_TRUE(waitFor([&] {
    t = table();
    return t.find("\"leaver\"") == std::string::npos;
  }, 5000)) << t;
  EXPECT_TRUE(here_.discovery().running());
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
      // Time To Live first
      lldpRaw({0x06, 0x02, 0, 120, 0x02, 0x07, 0x04, 0x02, 0, 0, 0, 0, 2, 0x04, 0x02, 0x05, 'x', 0x0a, 0x01, 'x', 0, 0}),
      // a Chassis ID without an ID
      lldpRaw({0x02, 0x01, 0x04, 0x04, 0x02, 0x05, 'x', 0x06, 0x02, 0, 120, 0x0a, 0x01, 'x', 0, 0}),
      // chassis subtype 0
      lldpRaw({0x02, 0x02, 0x00, 'c', 0x04, 0x02, 0x05, 'x', 0x06, 0x02, 0, 120, 0x0a, 0x01, 'x', 0, 0}),
      cutCdp,
      badSumCdp,
  };
  sendFromPeer(broken);
  sendFromPeer({good});
  std::string t;
  ASSERT_TRUE(waitFor([&] {
    t = table();
    return t.find("\"goodbox\"") != std::string::npos;
  })) << t << here_.log();
  EXPECT_EQ(t.find("\"x\""), std::string::npos) << t;
  EXPECT_EQ(t.find("cdpcut"), std::string::npos) << t;
  EXPECT_EQ(t.find("cdpbadsum"), std::string::npos) << t;
  EXPECT_EQ(countOf(t, "0x16 u32 ="), 1u) << t;
  EXPECT_TRUE(here_.discovery().running());
  // The capabilities the router announces: router and bridge, router on
  // (no bridge is running).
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
  EXPECT_TRUE(here_.discovery().running());
}

// An interface that the network service lists while the program runs is
// enabled and heard on too; one neighbour MAC heard on two interfaces is
// two records.
TEST_F(DiscoveryProcess, InterfaceAddedLaterIsHeardToo) {
  std::string ip = netns::findProgram("ip");
  std::string holder = std::to_string(peer_.holder());
  ASSERT_TRUE(netns::runWait({ip, "link", "add", "dnsv2", "type", "veth", "peer", "name", "dnsv3", "netns", holder}));
  ASSERT_TRUE(netns::runWait({ip, "link", "set", "dnsv2", "up"}));
  ASSERT_TRUE(peer_.inPeer({ip, "link", "set", "dnsv3", "up"}));
  int second = here_.addInterface("ether2", "dnsv2", if_nametoindex("dnsv2"), macHex("dnsv2"));
  ASSERT_GE(second, 0);
  ASSERT_TRUE(waitFor([&] { return here_.log().find("ether2 discover: enable") != std::string::npos; }))
      << here_.log();
  Frame f = lldpFrame(7, "twoports");
  sendFromPeer({f});
  sendOn(peer_.holder(), "dnsv3", {f});
  std::string t;
  ASSERT_TRUE(waitFor([&] {
    sendFromPeer({f});
    sendOn(peer_.holder(), "dnsv3", {f});
    t = table();
    return countOf(t, "\"twoports\"") == 2;
  })) << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(ifId_)), std::string::npos) << t;
  EXPECT_NE(t.find("0x4 u32 = " + std::to_string(second)), std::string::npos) << t;
}

}  // namespace
