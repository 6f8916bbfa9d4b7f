// GuestSecurityMod: the security profile of the guest network's interfaces
// (the ports of the mode's guest module). Record 632 (bool) = keyed, 634 =
// the key (secret). A record without 632, or no guest interface left,
// removes the guest profile.
#pragma once

#include "services/brisconf/mods/wireless/security_profile_mod.h"

namespace brisconf {

class GuestSecurityMod : public SecurityProfileMod {
 public:
  // `guest` is the guest module (its ports() are the guest interfaces, -1
  // for a radio without one); `ifaces` the interface mirror.
  template <class Guest>
  GuestSecurityMod(SetupMode* owner, Guest* guest, ObjMap* ifaces, ObjMap* type61, ObjHolder* settings88,
                   ObjMap* profiles)
      : SecurityProfileMod(owner, guest, [guest] { return vector<uint32_t>(guest->ports()); }, ifaces, type61,
                           settings88, profiles) {}

 protected:
  void store(zl::message& record, const Security& s) const override;
  Security load(const zl::message& record) const override;
  bool cleared(const RequestIdentity& who, uint32_t id) override;
  uint32_t keyField() const override;
};

}  // namespace brisconf
