// The modules that make the LTE interface a router mode's WAN: the LTE
// settings, the VPN on the WAN address and the LTE status. A mode holds
// them after its shape and ahead of its radio modules.
#pragma once

#include "services/brisconf/modes/shapes.h"
#include "services/brisconf/mods/lte_mod.h"

namespace brisconf {

struct LteWanMods {
  LteWanMods(SetupMode* mode, Mirrors& m, PortsMod* ports, CommonTail& tail)
      : lte(mode, ports, &m.table(Mirrors::LTE_TABLE), &m.single(Mirrors::LTE_SETTINGS)), vpn(mode, m, tail),
        lteStatus(mode, ports, &m.single(Mirrors::LTE_SETTINGS)) {}

  LteMod lte;
  TailVpnMod vpn;
  LteStatusMod lteStatus;
};

}  // namespace brisconf
