#include "services/brisconf/modes/wifi_modes.h"

namespace brisconf {

WifiRouterMode::WifiRouterMode(ModeHost* host, Mirrors& m, bool dual)
    : Shape5(host, m),
      wanMac(this, &bridge),
      apRadios(this, &ports, &bridge, dual),
      wps(this, &ports),
      wifi(this, &ports, dual),
      guestRules(this, &guest, &m.table(Mirrors::RULES31)),
      vpn(this, m, tail) {
  addCondition(&apRadios);
}

LteWifiRouterMode::LteWifiRouterMode(ModeHost* host, Mirrors& m)
    : SetupMode(host),
      ShapePorts(this, m),
      guest(this, &ports),
      bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS), &guest),
      tail(this, m, &ports, &bridge),
      lte(this, &ports, &m.table(Mirrors::LTE_TABLE), &m.single(Mirrors::LTE_SETTINGS)),
      vpn(this, m, tail),
      lteStatus(this, &ports, &m.single(Mirrors::LTE_SETTINGS)),
      wanMac(this, &bridge),
      apRadios(this, &ports, &bridge, true),
      wps(this, &ports),
      wifi(this, &ports, true),
      guestRules(this, &guest, &m.table(Mirrors::RULES31)) {
  addCondition(&lte);
}

}  // namespace brisconf
