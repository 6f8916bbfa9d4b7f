// IdentityMod: the router's identity name (record field 400), kept in the
// system service's settings object [24,1] as its string field 12.
#pragma once

#include "services/brisconf/mod.h"

namespace brisconf {

class IdentityMod : public Mod {
 public:
  IdentityMod(SetupMode* owner, ObjHolder* settings);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  ObjHolder* settings_;
};

}  // namespace brisconf
