/*
 * Builds the guest-network routers from a shape, the radio modules and, for LTE, the WAN modules.
 * The shape is a base class, so its ports, guest, bridge and tail exist before the modules that
 * take pointers to them.
 */
#include "services/brisconf/modes/guest_ap_modes.h"

namespace brisconf {

// The wps, wireless, security and guestSecurity modules share the one SETTINGS88 object, so a
// change to it concerns them all.
GuestApMods::GuestApMods(SetupMode* mode, Mirrors& m, PortsMod* ports, BridgeMod* bridge, GuestMod* guest,
                         bool dual)
    : wanMac(mode, bridge),
      apRadios(mode, ports, bridge, dual),
      wps(mode, ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)),
      wireless(mode, ports, &m.single(Mirrors::SETTINGS88), dual),
      security(mode, ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88), &m.table(Mirrors::PROFILES)),
      guestRules(mode, guest, &m.table(Mirrors::RULES31)),
      guestSecurity(mode, guest, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88),
                    &m.table(Mirrors::PROFILES)),
      guestAccess(mode, guest, &m.table(Mirrors::CLIENT_ENTRIES)) {}

// The dual argument is only passed down to the radio modules; the caller must pair it with the
// matching mode number.
GuestRouterMode::GuestRouterMode(ModeHost* host, Mirrors& m, bool dual)
    : Shape6(host, m),
      flag(this, &m.single(Mirrors::SETTINGS88)),
      radios(this, m, &ports, &bridge, &guest, dual),
      vpn(this, m, tail) {
  addCondition(&radios.apRadios);
  addCondition(&flag);
}

LteGuestRouterMode::LteGuestRouterMode(ModeHost* host, Mirrors& m, bool dual)
    : Shape4(host, m), lteWan(this, m, &ports, tail), radios(this, m, &ports, &bridge, &guest, dual) {
  // The LTE interface is a condition here in place of the flag module that the Ethernet variant
  // uses.
  addCondition(&radios.apRadios);
  addCondition(&lteWan.lte);
}

}  // namespace brisconf
