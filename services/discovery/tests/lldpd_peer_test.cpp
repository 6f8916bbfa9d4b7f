// LLDPDUs against lldpd over a veth pair between two namespaces: what we
// build shows up in lldpcli, what lldpd sends parses here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/qmsg/packet.h"
#include "platform/qmsg/runner.h"
#include "services/discovery/cdp.h"
#include "services/discovery/lldp.h"
#include "services/discovery/tests/lldp_sample.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using testsupport::readText;

// Runs lldpd on dnsv1 in a peer namespace while the test process sits in its own namespace and
// works on dnsv0. SetUp calls the two virtual hooks while building the configuration and the
// command line, so a derived fixture changes the daemon only by overriding them. GoogleTest runs
// TearDown even after a skipped or failed SetUp, so the members must be fit for clean-up when
// still unset.
class LldpdPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    lldpd_ = netns::findProgram("lldpd");
    lldpcli_ = netns::findProgram("lldpcli");
    if (lldpd_.empty() || lldpcli_.empty()) GTEST_SKIP() << "lldpd not installed";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/discovery-lldpd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700; 0755 lets processes running as another user
    // reach the files inside.
    chmod(dir_.c_str(), 0755);
    sock_ = dir_ + "/lldpd.socket";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // lldpd starts. A transmit interval of 1 second keeps the waits short, and peerbox is the
    // identity the tests expect back.
    std::ofstream(dir_ + "/lldpd.conf") << "configure lldp tx-interval 1\nconfigure system hostname peerbox\n" << extraConf();
    // -cc: CDP version 1 received and sent.
    std::vector<std::string> argv = {lldpd_, "-d", "-cc", "-u", sock_, "-I", "dnsv1", "-O", dir_ + "/lldpd.conf"};
    for (const std::string& x : extraArgs()) argv.push_back(x);
    lldpdProc_ = peer_.run(argv, dir_ + "/lldpd.log");
    // if_nametoindex returns 0 for a missing interface, which the next check turns into a failure.
    ifindex_ = int(if_nametoindex("dnsv0"));
    ASSERT_GT(ifindex_, 0);
  }
  virtual std::string extraConf() { return ""; }
  virtual std::vector<std::string> extraArgs() { return {}; }
  void TearDown() override {
    lldpdProc_.stop();
    // dir_ is still empty when SetUp stopped before mkdtemp, and then there is nothing to remove.
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }
  // lldpcli's JSON view of lldpd's neighbours.
  std::string neighbours() {
    // Waits at most 300 times 10 ms, about 3 s, and then returns whatever the file holds. After a
    // timeout the text may be empty or cut short, so callers search it for strings and ask again
    // later.
    std::string out = dir_ + "/neighbours.json";
    netns::Process p = peer_.run({lldpcli_, "-u", sock_, "-f", "json", "show", "neighbors", "details"}, out);
    for (int i = 0; i < 300 && p.running(); i++) usleep(10000);
    return readText(out);
  }

  netns::PeerNetns peer_;
  netns::Process lldpdProc_;
  std::string lldpd_, lldpcli_, dir_, sock_;
  int ifindex_ = 0;
};

TEST_F(LldpdPeer, EachSideLearnsTheOther) {
  zl::ThinRunner r;
  bool learned = false;
  LldpNeighbour theirs;
  unsigned frames = 0;
  zl::PacketReceiver* rx = zl::createPacketReceiver(r, LLDP_ETHERTYPE, ifindex_, [&](const zl::PacketEvent& e) {
    frames++;
    // The LLDPDU starts after the 14-byte Ethernet header; the length test comes first so that
    // e.len - 14 leaves at least one byte to parse.
    if (e.len > 14 && lldpParse(e.frame + 14, e.len - 14, theirs)) learned = true;
  });
  ASSERT_NE(rx, nullptr) << strerror(errno);
  ASSERT_TRUE(rx->addMembership(ifindex_, lldpMulticast.b));

  LldpAnnounce a = lldpsample::edge();
  uint8_t f[LLDP_FRAME_MAX];
  unsigned n = lldpCompose(a, f);
  // A broken LLDPDU first (no Time To Live): lldpd must not learn from it.
  uint8_t bad[] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e, 0x02, 0, 0, 0, 0, 2, 0x88, 0xcc,
                   0x02, 0x07, 0x04, 0x02, 0, 0, 0, 0, 2, 0x04, 0x02, 0x05, 'x', 0, 0};
  // The bytes hold a Chassis ID (02 07), a Port ID (04 02) with the text x, and the End TLV (00
  // 00). That x is what the last check looks for in lldpd's list.
  rx->send(ifindex_, bad, sizeof bad);

  std::string json;
  bool shown = false;
  // Ends early once both directions have worked. Frames go out in rounds 0, 5, 10 and so on,
  // repeated because lldpd may not be listening yet; lldpcli is asked in rounds 4, 9, 14, after
  // the latest frame has had time to arrive.
  for (int i = 0; i < 100 && !(learned && shown); i++) {
    if (i % 5 == 0) {
      EXPECT_EQ(rx->send(ifindex_, f, n), ssize_t(n)) << strerror(errno);
    }
    for (int k = 0; k < 10; k++) r.runOnce(10);
    if (!shown && i % 5 == 4) {
      json = neighbours();
      shown = json.find("02:00:00:00:00:10") != std::string::npos;
    }
  }
  EXPECT_TRUE(learned) << frames << " frames seen; lldpd log:\n" << readText(dir_ + "/lldpd.log");
  EXPECT_EQ(theirs.identity, "peerbox");
  EXPECT_EQ(theirs.ifName, "dnsv1");
  EXPECT_GT(theirs.ttl, 0);
  EXPECT_EQ(theirs.ipv4, htonl(0x0a350002)) << "10.53.0.2";

  // Fatal, unlike the checks above, because the searches below mean nothing without our entry in
  // the JSON.
  ASSERT_TRUE(shown) << json << "\nlldpd log:\n" << readText(dir_ + "/lldpd.log");
  EXPECT_NE(json.find("\"edge\""), std::string::npos) << json;
  EXPECT_NE(json.find("bridge1/ether1"), std::string::npos) << json;
  EXPECT_NE(json.find("RouterPlatform Ombrelix 7.1 RB1"), std::string::npos) << json;
  EXPECT_NE(json.find("10.0.0.1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ttl\": \"120\""), std::string::npos) << json;
  // The quotes belong to the search text, so an x inside another word does not match.
  EXPECT_EQ(json.find("\"x\""), std::string::npos) << "the broken LLDPDU was learned: " << json;
  delete rx;
}

TEST_F(LldpdPeer, CdpBothWays) {
  zl::ThinRunner r;
  bool learned = false;
  CdpNeighbour theirs;
  // The whole frame goes to cdpParse, link header included, whereas the LLDP tests skip 14 bytes
  // first.
  zl::PacketReceiver* rx = zl::createPacketReceiver(r, 0x0004, ifindex_, [&](const zl::PacketEvent& e) {
    CdpNeighbour nb;
    if (cdpParse(e.frame, e.len, nb) == CdpError::None) {
      // Copied only after a successful parse, so a refused frame cannot disturb the neighbour
      // checked below.
      theirs = nb;
      learned = true;
    }
  });
  ASSERT_NE(rx, nullptr) << strerror(errno);
  ASSERT_TRUE(rx->addMembership(ifindex_, cdpMulticast.b));
  CdpAnnounce a;
  a.src = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  a.identity = "edge";
  a.portId = "bridge1/ether1";
  a.version = "7.1";
  a.platform = "RouterPlatform";
  a.ipv4 = htonl(0x0a000001);
  uint8_t f[CDP_FRAME_MAX];
  unsigned n = cdpCompose(a, f);
  std::string json;
  bool shown = false;
  for (int i = 0; i < 100 && !(learned && shown); i++) {
    if (i % 5 == 0) {
      EXPECT_EQ(rx->send(ifindex_, f, n), ssize_t(n)) << strerror(errno);
    }
    for (int k = 0; k < 10; k++) r.runOnce(10);
    if (!shown && i % 5 == 4) {
      json = neighbours();
      // Both strings are needed: CDPv1 shows which protocol taught lldpd the entry, and the
      // identity shows that it is ours.
      shown = json.find("CDPv1") != std::string::npos && json.find("\"edge\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(learned) << "lldpd log:\n" << readText(dir_ + "/lldpd.log");
  EXPECT_EQ(theirs.identity, "peerbox");
  EXPECT_EQ(theirs.portId, "dnsv1");
  EXPECT_EQ(theirs.ipv4, htonl(0x0a350002));
  ASSERT_TRUE(shown) << json;
  EXPECT_NE(json.find("bridge1/ether1"), std::string::npos) << json;
  EXPECT_NE(json.find("10.0.0.1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ttl\": \"120\""), std::string::npos) << json;
  delete rx;
}

// lldpd as a powered device asking for 25.5 W in both power TLVs.
class LldpdPoweredDevice : public LldpdPeer {
  std::string extraConf() override {
    return "configure dot3 power pd supported enabled powerpairs signal class class-4 type 2 source pse priority low "
           "requested 25500 allocated 0\n"
           "configure med power pd source pse priority high value 25500\n";
  }
  // The -M option turns on LLDP-MED in lldpd and gives the device class, here 1.
  std::vector<std::string> extraArgs() override { return {"-M", "1"}; }
};

TEST_F(LldpdPoweredDevice, RequestsReadFromItsLldpdus) {
  zl::ThinRunner r;
  bool learned = false;
  LldpNeighbour theirs;
  zl::PacketReceiver* rx = zl::createPacketReceiver(r, LLDP_ETHERTYPE, ifindex_, [&](const zl::PacketEvent& e) {
    LldpNeighbour nb;
    // LLDPDUs sent before lldpd has heard our LLDP-MED announcement lack the MED power TLV, so
    // only one carrying both power TLVs ends the wait.
    if (e.len > 14 && lldpParse(e.frame + 14, e.len - 14, nb) && nb.hasMedPower && nb.has8023Power) {
      theirs = nb;
      learned = true;
    }
  });
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->addMembership(ifindex_, lldpMulticast.b));
  // lldpd sends its LLDP-MED TLVs once it has heard an LLDP-MED device.
  LldpAnnounce a;
  a.src = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  a.chassis = a.src;
  a.portId = "ether1";
  a.power.medCapsSeen = 0x33;
  a.power.givesPower = true;
  uint8_t f[LLDP_FRAME_MAX];
  unsigned n = lldpCompose(a, f);
  unsigned seen = 0, with8023 = 0, withMed = 0;
  // This second receiver decides nothing; its counts tell a failure message whether frames were
  // absent or only lacked a TLV.
  zl::PacketReceiver* counter = zl::createPacketReceiver(r, LLDP_ETHERTYPE, ifindex_, [&](const zl::PacketEvent& e) {
    LldpNeighbour nb;
    if (e.len > 14 && lldpParse(e.frame + 14, e.len - 14, nb)) {
      seen++;
      with8023 += nb.has8023Power;
      withMed += nb.hasMedPower;
    }
  });
  // A wall-clock deadline: lldpd starts slowly on a loaded machine, and every
  // frame heard cuts a runOnce short, so a count of rounds is no measure of time.
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long lastSend = -1;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
    long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (learned || ms > 30000) break;
    // The starting value -1 sends the first frame at once; later ones follow at least 500 ms
    // apart.
    if (lastSend < 0 || ms - lastSend >= 500) {
      rx->send(ifindex_, f, n);
      lastSend = ms;
    }
    r.runOnce(10);
  }
  delete counter;
  ASSERT_TRUE(learned) << seen << " LLDPDUs, " << with8023 << " with 802.3 power, " << withMed << " with LLDP-MED power\n"
                       << readText(dir_ + "/lldpd.log");
  // The configuration gives milliwatts and the TLVs count tenths of a watt, so 25500 / 100 = 255.
  EXPECT_EQ(theirs.req8023, 255);
  EXPECT_EQ(theirs.reqMed, 255);
  EXPECT_NE(theirs.medCaps, 0);
  delete rx;
}

}  // namespace
