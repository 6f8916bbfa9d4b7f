/*
 * Reports the power offered and answers a device's request in one place only: the long 802.3 TLV,
 * or the LLDP-MED power TLV when the device asked that way. LLDP-MED TLVs go out only to a device
 * that has sent its own capabilities.
 */
#include "services/discovery/lldp_power.h"

#include "services/discovery/bytes.h"

const uint8_t OUI_8023[3] = {0x00, 0x12, 0x0f};
const uint8_t OUI_MED[3] = {0x00, 0x12, 0xbb};

void addPowerTlvs(const LldpPowerState& s, uint32_t voiceVlan, LldpBuilder& b) {
  bool voice = voiceVlan <= 4094;
  uint8_t role = uint8_t(s.role & 1);
  if (s.givesPower) {
    bool medAsked = s.medCapsSeen != 0 && s.reqMed != 0;
    uint8_t support = uint8_t((s.poeStatus == 3 ? 0x04 : 0) | (role ? 0 : 0x03));
    if (s.poeStatus == 3 && !medAsked) {
      uint8_t v[8] = {uint8_t(0x04 | (role ? 0 : 0x03)), 2, s.powerClass, uint8_t(role << 6 | 0x10)};
      putBe16(v + 4, s.req8023);
      // With nothing granted yet, 13.0 W is announced.
      putBe16(v + 6, s.granted ? s.granted : 130);
      b.addOrg(OUI_8023, 2, v, sizeof v);
    } else {
      uint8_t v[3] = {support, 2, s.powerClass};
      b.addOrg(OUI_8023, 2, v, sizeof v);
    }
  }
  if (!s.medCapsSeen) return;
  uint8_t caps[3];
  putBe16(caps, voice ? 0x000b : 0x0009);
  caps[2] = 4;
  b.addOrg(OUI_MED, 1, caps, sizeof caps);
  if (voice && s.policySeen) {
    // The VLAN id straddles two bytes: 200 gives 0x41 (top bits 1) and 0x90 (low seven bits,
    // shifted).
    uint8_t v[4] = {1, uint8_t(0x40 | (voiceVlan >> 7)), uint8_t((voiceVlan << 1) & 0xfe), 0};
    b.addOrg(OUI_MED, 2, v, sizeof v);
  }
  if (s.givesPower && s.granted && s.reqMed) {
    uint8_t v[3] = {uint8_t(role << 6 | 0x10)};
    putBe16(v + 1, s.granted);
    b.addOrg(OUI_MED, 4, v, sizeof v);
  }
}
