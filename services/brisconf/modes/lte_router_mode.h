// Set-up mode 5: a router whose WAN is the LTE interface, with the VPN.
// Offered while an LTE interface exists (or the device is an LTE kit).
#pragma once

#include "services/brisconf/mods/lte_mod.h"
#include "services/brisconf/modes/common_tail.h"
#include "services/brisconf/mods/vpn_mod.h"

namespace brisconf {

class LteRouterMode : public SetupMode {
 public:
  enum : unsigned { NUMBER = 5 };

  LteRouterMode(ModeHost* host, Mirrors& m);

  uint32_t wanList() const override { return tail.lists.wanList(); }

  PortsMod ports;
  LteWanBridgeMod bridge;
  CommonTail tail;
  LteMod lte;
  VpnMod vpn;
  LteStatusMod lteStatus;
};

}  // namespace brisconf
