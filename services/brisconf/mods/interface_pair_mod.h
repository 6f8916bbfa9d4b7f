// InterfacePairMod: the [28,0] service's switch (settings field 1) and its
// two interface entries, the WAN side (2 = 1) and the LAN side (2 = 2).
// Record 30 = on with both entries present and enabled. Entries are not
// removed when switched off.
#pragma once

#include "services/brisconf/mods/pppoe_mod.h"

namespace brisconf {

class InterfacePairMod : public Mod {
 public:
  InterfacePairMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, ObjHolder* settings, ObjMap* entries);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  BridgeMod* bridge_;
  PppoeMod* pppoe_;
  ObjHolder* settings_;
  ObjMap* entries_;
  uint32_t wanEntry_ = BridgeMod::NONE, lanEntry_ = BridgeMod::NONE;
  uint32_t wanIf_ = BridgeMod::NONE, lanIf_ = BridgeMod::NONE;
};

}  // namespace brisconf
