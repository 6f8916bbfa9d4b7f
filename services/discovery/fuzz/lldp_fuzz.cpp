// libFuzzer target for received LLDPDUs (the input is the frame from its
// LLDPDU on); an accepted one's fields compose into an LLDPDU that parses.
#include <stddef.h>
#include <stdint.h>

#include "services/discovery/lldp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  LldpNeighbour n;
  if (!lldpParse(data, unsigned(size), n)) return 0;
  if (n.pduLen > size) __builtin_trap();
  LldpAnnounce a;
  a.identity = n.identity;
  a.portId = n.ifName;
  a.platform = n.sysDescr;
  a.ipv4 = n.ipv4;
  a.caps = n.caps;
  a.power.givesPower = n.has8023Power;
  a.power.poeStatus = 3;
  a.power.reqMed = n.reqMed;
  a.power.granted = n.req8023;
  a.power.medCapsSeen = n.medCaps;
  a.power.policySeen = n.policySeen;
  a.voiceVlan = n.ttl;
  static uint8_t f[LLDP_FRAME_MAX];
  unsigned len = lldpCompose(a, f);
  LldpNeighbour again;
  if (len > LLDP_FRAME_MAX || !lldpParse(f + 14, len - 14, again)) __builtin_trap();
  return 0;
}
