// DhcpServerMod: a DHCP server on the LAN interface ([23,0]), its network
// entry ([23,2]) and its address pool "dhcp" ([84,2]). Record 6 = server
// on, 12/13 = first and last pool address (0 = the default: the hosts of
// the LAN network without the router). A non-zero end must be a host of the
// LAN network and first <= last.
#pragma once

#include "services/brisconf/mods/lan_address_mod.h"

namespace brisconf {

class DhcpServerMod : public Mod {
 public:
  DhcpServerMod(SetupMode* owner, BridgeMod* bridge, LanAddressMod* lan, ObjMap* servers, ObjMap* networks,
                ObjMap* pools);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  uint32_t poolId() const { return pool_; }

 private:
  BridgeMod* bridge_;
  LanAddressMod* lan_;
  ObjMap* servers_;
  ObjMap* networks_;
  ObjMap* pools_;
  uint32_t iface_ = BridgeMod::NONE;
  uint32_t addr_ = 0, mask_ = 0;  // network order, as read
  uint32_t server_ = BridgeMod::NONE, network_ = BridgeMod::NONE, pool_ = BridgeMod::NONE;
};

}  // namespace brisconf
