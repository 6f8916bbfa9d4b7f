// The power-over-Ethernet and LLDP-MED state of one interface and the TLVs
// it adds to an LLDPDU.
#pragma once

#include <stdint.h>

#include "services/discovery/lldp_tlv.h"

constexpr uint32_t VOICE_VLAN_NONE = 0xffffffff;

struct LldpPowerState {
  uint32_t poeStatus = 0;   // 3: power is being given
  bool givesPower = false;  // every power TLV and request depends on it
  uint8_t powerClass = 0;   // the 802.3 class byte
  uint8_t role = 0;         // bit 0 set: powered-device role
  uint16_t req8023 = 0;     // the device's requests, tenths of a watt
  uint16_t reqMed = 0;
  uint16_t granted = 0;     // last approved request; 0 = none
  uint16_t medCapsSeen = 0; // the last LLDPDU's LLDP-MED capabilities
  bool policySeen = false;  // the last LLDPDU carried a network policy
};

// Appends the 802.3 Power via MDI TLV and the LLDP-MED group that apply.
// A voice VLAN above 4094 counts as none.
void addPowerTlvs(const LldpPowerState& s, uint32_t voiceVlan, LldpBuilder& b);
