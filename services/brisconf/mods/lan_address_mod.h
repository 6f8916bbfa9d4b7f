// LanAddressMod: the router's address on the LAN interface, an object of the
// address table [20,1]. Record 5/11 (routed) and 100/101 (bridged): address
// and netmask; an address of 0 switches the object off (it is disabled, not
// removed). In bridged mode a running DHCP client on the bridge takes the
// address over. A non-zero address must be unicast and every netmask
// contiguous.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class LanAddressMod : public Mod {
 public:
  // `dhcpClient` (may be null) decides in bridged mode.
  LanAddressMod(SetupMode* owner, BridgeMod* bridge, Mod* dhcpClient, ObjMap* addresses);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  // Network order; 0 when none.
  uint32_t address() const { return addr_; }
  uint32_t netmask() const { return mask_; }

 private:
  BridgeMod* bridge_;
  Mod* dhcpClient_;
  ObjMap* addresses_;
  uint32_t own_ = BridgeMod::NONE;
  uint32_t addr_ = 0, mask_ = 0;
  uint32_t iface_ = BridgeMod::NONE;
};

}  // namespace brisconf
