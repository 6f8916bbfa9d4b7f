// DhcpClientMod: the DHCP client of the WAN ([43,1]): on the WAN port when
// routed, on the bridge when bridged. Record 2 = 1 (routed) and 104 = 1
// (bridged) while it runs; 14/15/16 its status addresses; 44 = 14 is set.
// Command 3 renews (client command 4), command 4 releases (command 5).
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class DhcpClientMod : public Mod {
 public:
  DhcpClientMod(SetupMode* owner, BridgeMod* bridge, ObjMap* clients);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  bool handleCommand(const zl::message& request, unsigned cmd) override;
  bool isUsable() const override { return enabled_; }

  // The interface the client runs on: the bridge when bridged, else the
  // WAN port.
  uint32_t wanInterface() const;

 private:
  BridgeMod* bridge_;
  ObjMap* clients_;
  bool enabled_ = false;
  uint32_t client_ = BridgeMod::NONE;
  uint32_t iface_ = BridgeMod::NONE;
  vector<uint32_t> lans_;
};

}  // namespace brisconf
