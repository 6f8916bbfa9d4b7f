// SecurityProfileMod and its variants: the security profile ([88,14]) that
// the radios of a mode use. The first radio's field 2225 names the profile;
// a set writes the profile (mode 3 = keyed with the authentication bits,
// the cipher bits and the key, or mode 0 = open, which leaves the key as it
// was) and, when the profile is new or the radios changed, links every
// radio of the port provider to it.
//
// The variants differ in the record fields they show:
//   SecurityProfileMod   609 auth bits, 610 cipher bits, 611 key
//   KeyOnlySecurityMod   611 key (keyed with cipher bits 8; empty = open)
//   SwitchedSecurityMod  622 keyed on/off, 611 key (cipher bits 8)
//   GuestSecurityMod     632 keyed on/off, 634 key (security_guest_mod.h)
// A key must be 8-63 printable characters or 64 hex digits; keyed without a
// key is refused before anything is written. Keys are secret: never stored
// with the mode's request, masked in error dumps, read back from the owner.
#pragma once

#include "core/function.h"
#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class SecurityProfileMod : public Mod {
 public:
  enum : uint32_t { NONE = 0xffffffffu };
  // The radios a module configures: its port provider's list.
  using PortSource = function<vector<uint32_t>()>;

  // `settings88` is the wireless settings object [88,24] (it tells whether
  // radios have type-61 twins, whose key replaces the profile's).
  SecurityProfileMod(SetupMode* owner, PortsMod* ports, ObjMap* type61, ObjHolder* settings88, ObjMap* profiles);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void addSecrets(vector<uint32_t>& tagged) const override;

  uint32_t profileId() const { return profile_; }

 protected:
  struct Security {
    bool present = false;
    uint32_t auth = 0;
    uint32_t ciphers = 8;
    string key;
  };

  SecurityProfileMod(SetupMode* owner, Mod* base, PortSource radios, ObjMap* ifaces, ObjMap* type61,
                     ObjHolder* settings88, ObjMap* profiles);

  // The variant's record layout.
  virtual void store(zl::message& record, const Security& s) const;
  virtual Security load(const zl::message& record) const;
  // The record carries no security fields (or there are no radios) and a
  // profile exists: true when the variant changed something.
  virtual bool cleared(const RequestIdentity& who, uint32_t id);
  // The record fields of the key (secret) and of the keyed switch.
  virtual uint32_t keyField() const;

  ObjMap* profiles_;

 private:
  bool sameRadios(const vector<uint32_t>& now) const;

  PortSource radios_;
  ObjMap* ifaces_;
  ObjMap* type61_;
  ObjHolder* settings88_;
  vector<uint32_t> readRadios_;
  uint32_t profile_ = NONE;
};

// Record 611 only: keyed with cipher bits 8 while the key is not empty.
class KeyOnlySecurityMod : public SecurityProfileMod {
 public:
  using SecurityProfileMod::SecurityProfileMod;

 protected:
  void store(zl::message& record, const Security& s) const override;
  Security load(const zl::message& record) const override;
};

// Record 622 (bool, keyed) and 611 (the key).
class SwitchedSecurityMod : public SecurityProfileMod {
 public:
  using SecurityProfileMod::SecurityProfileMod;

 protected:
  void store(zl::message& record, const Security& s) const override;
  Security load(const zl::message& record) const override;
};

}  // namespace brisconf
