/*
 * Assembles a router around the type-62 interface, which the bridge module takes from the port
 * inventory as its WAN port; the type62 module is also the mode's condition.
 */
#include "services/brisconf/modes/type62_router_mode.h"

namespace brisconf {

Type62RouterMode::Type62RouterMode(ModeHost* host, Mirrors& m)
    : SetupMode(host),
      ports(this, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.table(Mirrors::WIFI_RADIOS)),
      bridge(this, &ports, &m.table(Mirrors::BRIDGE_PORTS)),
      tail(this, m, &ports, &bridge),
      type62(this, &ports),
      type62Status(this, &ports),
      wanMac(this, &bridge) {
  addCondition(&type62);
}

}  // namespace brisconf
