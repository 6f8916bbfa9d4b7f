// InterfaceListMod: the interface lists "WAN" ([WAN interface]) and "LAN"
// (the bridge, or the LAN ports without one) of the network service
// ([20,90] lists, [20,91] members), kept in step with the bridge module for
// the firewall, NAT and port-mapping rules. Without lists of those names,
// lists the interfaces already share (not built-in) are adopted.
#pragma once

#include "services/brisconf/mods/pppoe_mod.h"

namespace brisconf {

class InterfaceListMod : public Mod {
 public:
  InterfaceListMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, ObjMap* lists, ObjMap* members);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  uint32_t wanList() const { return wan_; }
  uint32_t lanList() const { return lan_; }

 private:
  bool sync(const RequestIdentity& who, const char* name, uint32_t& list, const vector<uint32_t>& wanted,
            const vector<uint32_t>& stale);

  BridgeMod* bridge_;
  PppoeMod* pppoe_;
  ObjMap* lists_;
  ObjMap* members_;
  uint32_t wan_ = BridgeMod::NONE, lan_ = BridgeMod::NONE;
};

}  // namespace brisconf
