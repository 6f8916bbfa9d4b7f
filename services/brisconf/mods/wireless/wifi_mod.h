// WifiMod: names, security profile and key of the type-68 radios ("wifi"
// package) of the port provider. The primary radio is the first capable
// one, or the only one, or (single) the first: record 604 = its name
// (4100), 607 = its security profile (4097, -1 = none), 611 = its key
// (8196, secret), 622 = a key is set. When dual, the first radio that is
// not capable is the secondary: 645 = its name. A lone secondary becomes
// the primary. A set writes profile and key to every radio (the first only
// when single) and each name to its radio; -1 and an empty key clear the
// field.
#pragma once

#include "services/brisconf/mods/ports_mod.h"

namespace brisconf {

class WifiMod : public Mod {
 public:
  WifiMod(SetupMode* owner, PortsMod* ports, bool dual);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void addSecrets(vector<uint32_t>& tagged) const override;

  uint32_t primary() const { return primary_; }
  uint32_t secondary() const { return secondary_; }

 private:
  PortsMod* ports_;
  bool dual_;
  uint32_t primary_ = 0xffffffffu, secondary_ = 0xffffffffu;
};

}  // namespace brisconf
