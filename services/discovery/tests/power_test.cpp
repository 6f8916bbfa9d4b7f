// Power over Ethernet and LLDP-MED on an interface that gives power: lldpd
// as a powered device asks for 25.5 W, the request reaches the network
// service's command 1011 and its answer shows in our next LLDPDU; the
// voice VLAN is announced to a device that sent a network policy.
#include <arpa/inet.h>
#include <net/if.h>

#include <fstream>

#include "services/discovery/lldp.h"
#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

// The 802.3 Power via MDI TLV in its long form with the allocated power.
std::vector<uint8_t> longPower(uint16_t allocated) {
  return {0xfe, 0x0c, 0x00, 0x12, 0x0f, 0x02, 0x07, 0x02, 0x05, 0x10, 0x00, 0xff, uint8_t(allocated >> 8),
          uint8_t(allocated)};
}

class Power : public DiscEnv {
 protected:
  void TearDown() override {
    lldpd_.stop();
    DiscEnv::TearDown();
  }
  // ether1 gives power: status 3, class 4 (byte 5), power-sourcing role.
  void startPowered(unsigned vlan = 0xffffffffu, unsigned powerClass = 4) {
    ASSERT_TRUE(here_.configure("routerA", "SYSID-A"));
    ASSERT_TRUE(here_.zconOk({"20,17", "set", "u32:54=" + std::to_string(vlan)}));
    ifId_ = here_.addInterface("ether1", "dnsv0", if_nametoindex("dnsv0"), macHex("dnsv0"), 1, 0x80440,
                               "u32:1129=3");
    ASSERT_GE(ifId_, 0);
    ASSERT_TRUE(here_.zconOk({"20,0", "setobj", "STD_ID=" + std::to_string(ifId_), "bool:1160=true", "u32:1164=" + std::to_string(powerClass),
                              "u32:1163=0"}));
    ASSERT_TRUE(here_.startDiscovery("Discovery: chassis mac:")) << here_.log();
  }
  void startLldpdDevice() {
    std::string lldpd = netns::findProgram("lldpd");
    if (lldpd.empty()) GTEST_SKIP() << "lldpd not installed";
    std::ofstream(dir_ + "/lldpd.conf")
        << "configure lldp tx-interval 1\nconfigure system hostname phone\n"
           "configure dot3 power pd supported enabled powerpairs signal class class-4 type 2 source pse priority low "
           "requested 25500 allocated 0\n";
    lldpd_ = peer_.run({lldpd, "-d", "-u", dir_ + "/lldpd.socket", "-I", "dnsv1", "-O", dir_ + "/lldpd.conf"},
                       dir_ + "/lldpd.log");
  }
  unsigned requests() { return here_.ruleCount("20", "power"); }
  // Power requests to [20,0] are granted (empty reply) or denied.
  bool denyPower(bool deny) {
    return here_.rules("20", deny ? R"({"name":"power-answer","path":[20,0],"cmd":1011,"refuse":"no power"})"
                                  : R"({"name":"power-answer","path":[20,0],"cmd":1011,"reply":{}})");
  }
  // Waits for one of our LLDPDUs holding `what`.
  bool announced(const std::vector<uint8_t>& what, int ms = 12000) {
    return waitUntil([&] {
      for (const Frame& f : capture(peer_.holder(), "dnsv1", 0x88cc, 1500, 4))
        if (holds(f, macOf("dnsv0")) && holds(f, what)) return true;
      return false;
    }, ms);
  }

  netns::Process lldpd_;
};

TEST_F(Power, DenialKeepsTheOldAllocationAndAGrantIsAnnounced) {
  startPowered();
  ASSERT_TRUE(denyPower(true));
  startLldpdDevice();
  ASSERT_TRUE(waitUntil([&] { return requests() >= 1; }, 12000)) << here_.log();
  EXPECT_NE(here_.ruleState("20", "power").find("0x489 u32 = 255"), std::string::npos) << "key 1161 of the request";
  ASSERT_TRUE(waitUntil([&] { return here_.log().find("POE power req 255dW denied") != std::string::npos; }))
      << here_.log();
  // Nothing granted: the long form allocates 13.0 W.
  EXPECT_TRUE(announced(longPower(130))) << here_.log();
  // The device keeps asking; at most one request per poll period (5 s).
  unsigned before = requests();
  usleep(2500000);
  EXPECT_LE(requests(), before + 1);
  // Granted at the next request: announced soon after.
  ASSERT_TRUE(denyPower(false));
  ASSERT_TRUE(waitUntil([&] { return here_.log().find("POE power req 255dW approved") != std::string::npos; }, 12000))
      << here_.log();
  EXPECT_TRUE(announced(longPower(255))) << here_.log();
  // Asking for what was granted sends no further request.
  unsigned granted = requests();
  usleep(1500000);
  EXPECT_EQ(requests(), granted);
}

// A device asking for more than its class allows is not forwarded.
TEST_F(Power, RequestAboveTheClassMaximumIsNotForwarded) {
  startPowered(0xffffffffu, 1);  // class 1: at most 3.84 W
  startLldpdDevice();
  ASSERT_TRUE(waitUntil([&] { return here_.log().find("POE power req 255dW out of range") != std::string::npos; },
                        12000))
      << here_.log();
  EXPECT_EQ(requests(), 0u);
}

// The voice VLAN goes to a device that sent LLDP-MED capabilities and a
// network policy; above 4094 it counts as none.
TEST_F(Power, VoiceVlanInTheNetworkPolicy) {
  struct Case {
    unsigned vlan;
    bool policy;
  } cases[] = {{100, true}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vlan);
    here_.discovery().stop();
    startPowered(c.vlan);
    LldpAnnounce a;
    a.src = MacAddr{{0x02, 0x22, 0, 0, 0, 1}};
    a.chassis = a.src;
    a.portId = "phone";
    a.power.medCapsSeen = 0x33;
    a.power.policySeen = true;
    a.voiceVlan = 5;
    uint8_t f[LLDP_FRAME_MAX];
    Frame phone(f, f + lldpCompose(a, f));
    const std::vector<uint8_t> policy = {0xfe, 0x08, 0x00, 0x12, 0xbb, 0x02, 0x01, 0x40, 0xc8, 0x00};
    const std::vector<uint8_t> caps = {0xfe, 0x07, 0x00, 0x12, 0xbb, 0x01, 0x00, uint8_t(c.policy ? 0x0b : 0x09), 0x04};
    ASSERT_TRUE(waitUntil([&] {
      sendFromPeer({phone});
      for (const Frame& fr : capture(peer_.holder(), "dnsv1", 0x88cc, 1500, 4))
        if (holds(fr, macOf("dnsv0")) && holds(fr, caps)) return c.policy == holds(fr, policy);
      return false;
    }, 12000)) << here_.log();
  }
}

}  // namespace
