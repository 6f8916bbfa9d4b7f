// WanAddressMod: the static WAN address (record 3 address, 10 netmask) in
// the address table [20,1], on the WAN port. It is removed while a PPPoE or
// DHCP client runs (or the WAN port is the LTE interface) or the request
// asks for address 0, and disabled in bridged mode. A non-zero address must
// be unicast and the netmask contiguous.
#pragma once

#include "services/brisconf/mods/dhcp_client_mod.h"
#include "services/brisconf/mods/pppoe_mod.h"

namespace brisconf {

class WanAddressMod : public Mod {
 public:
  WanAddressMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, PppoeMod* pppoe, DhcpClientMod* dhcp,
                ObjMap* addresses);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  uint32_t address() const { return on_ ? addr_ : 0; }

 private:
  bool removeOwn(const RequestIdentity& who);

  PortsMod* ports_;
  BridgeMod* bridge_;
  PppoeMod* pppoe_;
  DhcpClientMod* dhcp_;
  ObjMap* addresses_;
  uint32_t own_ = BridgeMod::NONE;
  uint32_t addr_ = 0, mask_ = 0, iface_ = BridgeMod::NONE;
  bool on_ = false, dynamic_ = false;
};

}  // namespace brisconf
