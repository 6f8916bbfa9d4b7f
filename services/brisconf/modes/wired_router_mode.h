// Set-up mode 6: a router on its Ethernet ports (first port or the
// alternate one as WAN), with the WAN MAC address and the VPN. It has no
// condition module: once active it stays active.
#pragma once

#include "services/brisconf/modes/common_tail.h"
#include "services/brisconf/mods/vpn_mod.h"
#include "services/brisconf/mods/wan_mac_mod.h"

namespace brisconf {

class WiredRouterMode : public SetupMode {
 public:
  enum : unsigned { NUMBER = 6 };

  WiredRouterMode(ModeHost* host, Mirrors& m);

  uint32_t wanList() const override { return tail.lists.wanList(); }

  PortsMod ports;
  AltWanBridgeMod bridge;
  CommonTail tail;
  WanMacMod wanMac;
  VpnMod vpn;
};

}  // namespace brisconf
