// DhcpAcceptRuleMod: in bridged mode with a DHCP client on the bridge, one
// accept rule for DHCP client traffic (UDP to port 68) arriving on the first
// radio, in the [20,31] table. Record 103: 0 = no rule, 1 = rule with field
// 14 false, 2 = with field 14 true.
#pragma once

#include "services/brisconf/mods/dhcp_client_mod.h"

namespace brisconf {

class DhcpAcceptRuleMod : public Mod {
 public:
  DhcpAcceptRuleMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, DhcpClientMod* dhcp, ObjMap* rules);

  void adjust(const zl::message& record, zl::message& request) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  PortsMod* ports_;
  BridgeMod* bridge_;
  DhcpClientMod* dhcp_;
  ObjMap* rules_;
  uint32_t port_ = BridgeMod::NONE, own_ = BridgeMod::NONE;
};

}  // namespace brisconf
