// The announcement the LLDP tests build and look for on the other side:
// router "edge", port "bridge1/ether1", management address 10.0.0.1.
#pragma once

#include <arpa/inet.h>

#include "services/discovery/lldp.h"

namespace lldpsample {

inline LldpAnnounce edge() {
  LldpAnnounce a;
  a.src = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  a.chassis = MacAddr{{0x02, 0, 0, 0, 0, 0x10}};
  a.portId = "bridge1/ether1";
  a.identity = "edge";
  a.platform = "RouterPlatform";
  a.version = "7.1";
  a.board = "RB1";
  a.ipv4 = htonl(0x0a000001);
  a.ifId = 3;
  a.caps = 0x14;
  a.enabledCaps = 0x10;
  return a;
}

}  // namespace lldpsample
