// LLDPDUs: the frame an interface sends, and what a received one tells.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "services/discovery/lldp_power.h"

constexpr unsigned LLDP_ETHERTYPE = 0x88cc;
constexpr unsigned LLDP_FRAME_MAX = 14 + LLDPDU_MAX;
extern const MacAddr lldpMulticast;  // 01:80:c2:00:00:0e

struct LldpAnnounce {
  MacAddr dst = lldpMulticast;
  MacAddr src{}, chassis{};
  string portId;  // master path joined by '/'
  string identity, platform, version, board;
  uint32_t ipv4 = 0;  // the interface entry's address, network order; 0 = none
  uint32_t ifId = 0;  // the interface's id in the network service's table
  vector<uint32_t> moreIpv4;  // other IPv4 addresses of the outermost master
  vector<IPAddr6> ipv6;       // IPv6 addresses of the outermost master
  uint16_t caps = 0, enabledCaps = 0;
  LldpPowerState power;
  uint32_t voiceVlan = VOICE_VLAN_NONE;
  const uint8_t* userTlvs = nullptr;
  unsigned userLen = 0;
};

// Writes the frame (room for LLDP_FRAME_MAX) and returns its length; TLVs
// that do not fit the LLDPDU are left out.
unsigned lldpCompose(const LldpAnnounce& a, uint8_t* out);

struct LldpNeighbour {
  uint16_t ttl = 0;
  string identity, ifName, sysDescr;
  uint16_t caps = 0, enabledCaps = 0;  // 0/0 without a System Capabilities TLV
  uint32_t ipv4 = 0;                   // first IPv4 management address
  IPAddr6 ipv6{};                      // first IPv6 management address
  bool ipv6Known = false;
  unsigned pduLen = 0;  // first byte through the End TLV
  bool policySeen = false;
  uint16_t medCaps = 0;
  bool hasMedPower = false, has8023Power = false;
  uint16_t reqMed = 0, req8023 = 0;
};

// Reads an LLDPDU (the frame from byte 14, len bytes). False when a TLV runs
// past the end, a type-127 TLV is shorter than its OUI and subtype, the End
// TLV is missing, the first three TLVs are not Chassis ID, Port ID and Time
// To Live in this order, the Chassis ID has no ID or the reserved subtype 0,
// or the Time To Live is not 2 bytes long.
bool lldpParse(const uint8_t* pdu, unsigned len, LldpNeighbour& out);
