/*
 * Builds the "wifi" package routers from a guest shape and a shared radio group, whose WPS and
 * name modules work from the port inventory without any mirror table.
 */
#include "services/brisconf/modes/wifi_modes.h"

namespace brisconf {

WifiApMods::WifiApMods(SetupMode* mode, Mirrors& m, PortsMod* ports, BridgeMod* bridge, GuestMod* guest, bool dual)
    : wanMac(mode, bridge),
      apRadios(mode, ports, bridge, dual),
      wps(mode, ports),
      wifi(mode, ports, dual),
      guestRules(mode, guest, &m.table(Mirrors::RULES31)) {}

WifiRouterMode::WifiRouterMode(ModeHost* host, Mirrors& m, bool dual)
    : Shape5(host, m), radios(this, m, &ports, &bridge, &guest, dual), vpn(this, m, tail) {
  addCondition(&radios.apRadios);
}

LteWifiRouterMode::LteWifiRouterMode(ModeHost* host, Mirrors& m)
    : GuestShape(host, m), lteWan(this, m, &ports, tail), radios(this, m, &ports, &bridge, &guest, true) {
  // Only LTE is a condition here; the access-point radios are one in the Ethernet modes.
  addCondition(&lteWan.lte);
}

}  // namespace brisconf
