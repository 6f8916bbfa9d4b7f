#include "services/brisconf/modes/guest_ap_modes.h"

namespace brisconf {

GuestRouterMode::GuestRouterMode(ModeHost* host, Mirrors& m, bool dual)
    : Shape6(host, m),
      flag(this, &m.single(Mirrors::SETTINGS88)),
      wanMac(this, &bridge),
      apRadios(this, &ports, &bridge, dual),
      wps(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)),
      wireless(this, &ports, &m.single(Mirrors::SETTINGS88), dual),
      security(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88), &m.table(Mirrors::PROFILES)),
      guestRules(this, &guest, &m.table(Mirrors::RULES31)),
      guestSecurity(this, &guest, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88),
                    &m.table(Mirrors::PROFILES)),
      guestAccess(this, &guest, &m.table(Mirrors::CLIENT_ENTRIES)),
      vpn(this, m, tail) {
  addCondition(&apRadios);
  addCondition(&flag);
}

LteGuestRouterMode::LteGuestRouterMode(ModeHost* host, Mirrors& m, bool dual)
    : Shape4(host, m),
      lte(this, &ports, &m.table(Mirrors::LTE_TABLE), &m.single(Mirrors::LTE_SETTINGS)),
      vpn(this, m, tail),
      lteStatus(this, &ports, &m.single(Mirrors::LTE_SETTINGS)),
      wanMac(this, &bridge),
      apRadios(this, &ports, &bridge, dual),
      wps(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88)),
      wireless(this, &ports, &m.single(Mirrors::SETTINGS88), dual),
      security(this, &ports, &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88), &m.table(Mirrors::PROFILES)),
      guestRules(this, &guest, &m.table(Mirrors::RULES31)),
      guestSecurity(this, &guest, &m.table(Mirrors::IFACES), &m.table(Mirrors::TYPE61), &m.single(Mirrors::SETTINGS88),
                    &m.table(Mirrors::PROFILES)),
      guestAccess(this, &guest, &m.table(Mirrors::CLIENT_ENTRIES)) {
  addCondition(&apRadios);
  addCondition(&lte);
}

}  // namespace brisconf
