/*
 * Assembles the two access point modes from a common set of modules. The shape passes each module
 * its mirrors and the module it builds on; members are constructed in declaration order, which is
 * the order the mode drives them in. Both modes make the radio mode and the flag conditions for
 * staying active.
 */
#include "services/brisconf/modes/access_point_modes.h"

#include "services/brisconf/set_hooks.h"

namespace brisconf {

AccessPointShape::AccessPointShape(ModeHost* host, Mirrors& m, ApModeMod::Variant v)
    : Shape2(host, m),
      flag(this, &m.single(Mirrors::SETTINGS88)),
      wanMac(this, &bridge),
      apMode(this, &ports, v),
      wireless(this, &ports, &m.single(Mirrors::SETTINGS88), false),
      security(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88), &m.table(Mirrors::PROFILES)) {}

AccessPointRouterMode::AccessPointRouterMode(ModeHost* host, Mirrors& m)
    : AccessPointShape(host, m, ApModeMod::AP), vpn(this, m, tail) {
  addCondition(&apMode);
  addCondition(&flag);
}

AccessPointBridgeMode::AccessPointBridgeMode(ModeHost* host, Mirrors& m)
    : AccessPointShape(host, m, ApModeMod::AP_BRIDGE) {
  addCondition(&apMode);
  addCondition(&flag);
}

// The current record is not needed; only the request is changed.
void AccessPointBridgeMode::setHook(const zl::message&, zl::message& request) { bridgedSetHook(request); }

}  // namespace brisconf
