// The own discovery protocol between two instances of the program, one in
// each namespace with stand-ins of its own: each learns the other, and the
// packer entry of one lists the other once it announces that it unpacks.
#include <net/if.h>

#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

class TwoInstances : public DiscEnv {
 protected:
  void TearDown() override {
    there_.stop();
    DiscEnv::TearDown();
  }
  // The interface index and MAC of dnsv1, read in the peer namespace.
  void startThere() {
    there_.init(dir_ + "/there", peer_.holder());
    ASSERT_TRUE(there_.startServices());
    ASSERT_TRUE(there_.configure("routerB", "SYSID-B", 4));
    std::string out = dir_ + "/peerif";
    std::string ip = netns::findProgram("ip");
    ASSERT_TRUE(peer_.inPeer({"/bin/sh", "-c", ip + " -o link show dnsv1 > " + out}));
    std::string line = slurp(out);
    unsigned index = unsigned(atoi(line.c_str()));
    size_t at = line.find("link/ether ");
    ASSERT_NE(at, std::string::npos) << line;
    std::string mac;
    for (char c : line.substr(at + 11, 17))
      if (c != ':') mac += c;
    peerMac_ = mac;
    thereIf_ = there_.addInterface("ether9", "dnsv1", index, mac);
    ASSERT_GE(thereIf_, 0);
    ASSERT_TRUE(there_.startDiscovery("ether9 discover: enable")) << there_.log();
  }

  World there_;
  int thereIf_ = -1;
  std::string peerMac_;
};

TEST_F(TwoInstances, LearnEachOtherAndPackTowardsAnUnpacker) {
  // Here only the own protocol runs too.
  ASSERT_TRUE(here_.configure("routerA", "SYSID-A", 4));
  ifId_ = here_.addInterface("ether1", "dnsv0", if_nametoindex("dnsv0"), macHex("dnsv0"));
  ASSERT_TRUE(here_.startDiscovery("ether1 discover: enable")) << here_.log();
  ASSERT_TRUE(here_.zconOk({"10,2", "addobj", "u32:4=" + std::to_string(ifId_), "u32:1=1", "u32:2=0", "u32:3=1000"}));
  startThere();
  if (HasFatalFailure()) return;
  std::string ours, theirs;
  ASSERT_TRUE(waitUntil([&] {
    ours = table();
    theirs = there_.zcon({"10,1", "getall"});
    return ours.find("\"routerB\"") != std::string::npos && theirs.find("\"routerA\"") != std::string::npos;
  }, 15000)) << ours << theirs << here_.log() << there_.log();
  EXPECT_NE(ours.find("0x16 u32 = 4"), std::string::npos) << ours;
  EXPECT_NE(ours.find("0xb str = \"SYSID-B\""), std::string::npos) << ours;
  EXPECT_NE(ours.find("0xc str = \"testboard\""), std::string::npos) << ours;
  EXPECT_NE(ours.find("0xf str = \"ether9\""), std::string::npos) << ours;
  EXPECT_NE(ours.find("0x1 ip = 10.53.0.2"), std::string::npos) << ours;
  EXPECT_NE(ours.find("0x2 raw = " + peerMac_), std::string::npos) << ours;
  EXPECT_EQ(countOf(ours, "STD_ID"), 1u) << "IPv4 and IPv6 datagrams make one record: " << ours;
  EXPECT_NE(theirs.find("0x1 ip = 10.53.0.1"), std::string::npos) << theirs;
  EXPECT_NE(ours.find("0x5 u32 = 0"), std::string::npos) << ours;

  // B unpacks kind 1 up to 1400 bytes; A packs towards it at its own 1000.
  ASSERT_TRUE(there_.zconOk({"10,2", "addobj", "u32:4=" + std::to_string(thereIf_), "u32:1=0", "u32:2=1",
                             "u32:3=1400"}));
  std::string rec;
  ASSERT_TRUE(waitUntil([&] {
    rec = here_.ruleState("20", "packing");
    return rec.find("0x1 raw[]") != std::string::npos;
  }, 15000)) << rec << here_.log();
  EXPECT_NE(rec.find(peerMac_), std::string::npos) << rec;
  EXPECT_NE(rec.find("0x2 u32[] = [1]"), std::string::npos) << rec;
  EXPECT_NE(rec.find("0x3 u32[] = [1000]"), std::string::npos) << rec;
  EXPECT_NE(here_.log().find("new unpack:1, maxAgrSize:1400"), std::string::npos) << here_.log();
}

}  // namespace
