/*
 * Maps the guest record's keyed switch and key to and from the base class's Security, and removes
 * the guest profile when apply() there finds nothing to secure.
 */
#include "services/brisconf/mods/wireless/security_guest_mod.h"

namespace brisconf {

namespace {
const zl::bool_id GUEST_KEYED(632);
const zl::string_id GUEST_KEY(634);
}  // namespace

uint32_t GuestSecurityMod::keyField() const { return GUEST_KEY.tagged(); }

void GuestSecurityMod::store(zl::message& record, const Security& s) const {
  record.set(GUEST_KEYED, s.auth != 0);
  record.set(GUEST_KEY, s.key);
}

SecurityProfileMod::Security GuestSecurityMod::load(const zl::message& record) const {
  Security s;
  s.present = record.has(GUEST_KEYED);
  // Both records compared in apply() load this way, so a profile with auth bits 2 shows as keyed
  // and causes no rewrite by itself.
  s.auth = record.get(GUEST_KEYED, false) ? 3 : 0;
  s.ciphers = 8;
  s.key = record.get(GUEST_KEY, string());
  return s;
}

bool GuestSecurityMod::cleared(const RequestIdentity& who, uint32_t id) {
  profiles_->removeObject(who, id, this);
  return true;
}

}  // namespace brisconf
