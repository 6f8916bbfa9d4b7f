// Three settings of the "wireless" package's service 88 that some set-up
// modes need, each a condition of its modes:
//   Service88FlagMod: [88,24] field 3 must be off (the type-61 twins
//     absent); a set turns it off.
//   Service88ListMod: [88,24] field 3 on with a non-empty radio list in
//     field 1; a set turns it on with the provider's radios (at most two:
//     one outside group 1 and one of group 1) and the bridge.
//   Service88EnableMod: [88,155] field 1 on; a set turns it on.
// Each writes only while its condition does not hold.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class Service88FlagMod : public Mod {
 public:
  Service88FlagMod(SetupMode* owner, ObjHolder* settings24);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override { return usable_; }

 private:
  ObjHolder* settings_;
  bool usable_ = false;
};

class Service88ListMod : public Mod {
 public:
  Service88ListMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, ObjHolder* settings24);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override { return usable_; }

 private:
  PortsMod* ports_;
  BridgeMod* bridge_;
  ObjHolder* settings_;
  bool usable_ = false;
};

class Service88EnableMod : public Mod {
 public:
  Service88EnableMod(SetupMode* owner, ObjHolder* settings155);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool isUsable() const override { return usable_; }

 private:
  ObjHolder* settings_;
  bool usable_ = false;
};

}  // namespace brisconf
