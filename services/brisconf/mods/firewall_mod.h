// FirewallMod: the input chain of the firewall filter table [20,3] (record
// 31: installed and enabled) and whether the WAN port may reach three
// services: [15,1] field 4 (record 32), [2,1] field 2 (33) and [20,17]
// field 53 inverted by 52 (34). Switching the chain on replaces every input
// rule with four of its own; off removes them all.
#pragma once

#include "services/brisconf/mods/interface_list_mod.h"

namespace brisconf {

class FirewallMod : public Mod {
 public:
  FirewallMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, InterfaceListMod* lists, ObjMap* filter,
              ObjHolder* s15, ObjHolder* s2, ObjHolder* s20);

  void adjust(const zl::message& record, zl::message& request) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  bool on() const { return on_; }
  // The input chain's drop rule, NONE without one.
  uint32_t dropRule() const { return drop_; }
  ObjMap* filter() const { return filter_; }

 private:
  BridgeMod* bridge_;
  PppoeMod* pppoe_;
  InterfaceListMod* lists_;
  ObjMap* filter_;
  ObjHolder* s15_;
  ObjHolder* s2_;
  ObjHolder* s20_;
  bool on_ = false;
  uint32_t dropIface_ = BridgeMod::NONE;
  uint32_t drop_ = BridgeMod::NONE;
};

}  // namespace brisconf
