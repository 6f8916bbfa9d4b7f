// DefaultRouteMod: the static default route (record 4, or 102 in bridged
// mode: its gateway) in the route table [44,21], switched off (disabled,
// not removed) while a PPPoE or DHCP client runs or the gateway is 0.
// Without an enabled default route of its own the module takes over a
// disabled route to 0.0.0.0/0, else adds one; a route to any other
// destination is never rewritten. A non-zero gateway must be unicast.
#pragma once

#include "services/brisconf/mods/dhcp_client_mod.h"
#include "services/brisconf/mods/pppoe_mod.h"

namespace brisconf {

class DefaultRouteMod : public Mod {
 public:
  DefaultRouteMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, DhcpClientMod* dhcp, ObjMap* routes);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  BridgeMod* bridge_;
  PppoeMod* pppoe_;
  DhcpClientMod* dhcp_;
  ObjMap* routes_;
  uint32_t own_ = BridgeMod::NONE;
  uint32_t spare_ = BridgeMod::NONE;  // a disabled default route to take over
};

}  // namespace brisconf
