// SrcNatMod: the masquerade rule of the NAT table [20,5] for traffic that
// leaves through the "WAN" interface list (record 9: exists and enabled).
// A rule naming the WAN interface directly is adopted and rewritten to the
// list; switching off disables the rule, it is not removed.
#pragma once

#include "services/brisconf/mods/interface_list_mod.h"

namespace brisconf {

class SrcNatMod : public Mod {
 public:
  SrcNatMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, InterfaceListMod* lists, ObjMap* nat);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  BridgeMod* bridge_;
  PppoeMod* pppoe_;
  InterfaceListMod* lists_;
  ObjMap* nat_;
  uint32_t own_ = BridgeMod::NONE;
  uint32_t matchedOut_ = BridgeMod::NONE;
  bool enabled_ = false;
};

}  // namespace brisconf
