/*
 * Assembles the LTE router from its own port inventory, bridge and common tail instead of a shape.
 * The VPN module borrows the tail's WAN address and firewall modules, so the tail has to be
 * declared before it.
 */
#include "services/brisconf/modes/lte_router_mode.h"

namespace brisconf {

LteRouterMode::LteRouterMode(ModeHost* host, Mirrors& m)
    : SetupMode(host),
      ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
      bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS)),
      tail(this, m, &ports, &bridge),
      lte(this, &ports, &m.table(Mirrors::LTE_TABLE), &m.single(Mirrors::LTE_SETTINGS)),
      vpn(this, &tail.wanAddress, &tail.firewall, &m.single(Mirrors::L2TP), &m.table(Mirrors::PPP_SECRETS),
          &m.table(Mirrors::POOLS), &m.table(Mirrors::PPP_PROFILES), &m.single(Mirrors::SETTINGS123),
          &m.table(Mirrors::NAT), &m.table(Mirrors::SERVICE153)),
      lteStatus(this, &ports, &m.single(Mirrors::LTE_SETTINGS)) {
  // Ties the mode to the LTE module; lteStatus reads the same settings object but is no condition.
  addCondition(&lte);
}

}  // namespace brisconf
