/*
 * Builds the two station modes on a common base that holds the station modules, with the first
 * radio as the WAN through Shape1's bridge. The derived constructors choose the station variant
 * and register the conditions, and the bridging one also overrides the set hook.
 */
#include "services/brisconf/modes/station_modes.h"

#include "services/brisconf/set_hooks.h"

namespace brisconf {

StationShape::StationShape(ModeHost* host, Mirrors& m, StationModeMod::Variant v)
    : Shape1(host, m),
      flag(this, &m.single(Mirrors::SETTINGS88)),
      wanMac(this, &bridge),
      stationMode(this, &ports, &bridge, v),
      station(this, &ports, &m.table(Mirrors::PROFILES)),
      stationStatus(this, &ports) {}

// The variant travels through StationShape to stationMode, which is the condition registered
// below.
StationRouterMode::StationRouterMode(ModeHost* host, Mirrors& m)
    : StationShape(host, m, StationModeMod::ANY_STATION), wanTarget(this, &bridge, &m.table(Mirrors::WAN_TARGETS)) {
  addCondition(&stationMode);
  addCondition(&flag);
}

StationBridgeMode::StationBridgeMode(ModeHost* host, Mirrors& m)
    : StationShape(host, m, StationModeMod::CONNECTED_STATION) {
  addCondition(&stationMode);
  addCondition(&flag);
}

void StationBridgeMode::setHook(const zl::message&, zl::message& request) { bridgedSetHook(request); }

}  // namespace brisconf
