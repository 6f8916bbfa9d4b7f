// WanMacMod: the MAC address of the WAN port (record 20, the interface's
// field 1001).
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class WanMacMod : public Mod {
 public:
  WanMacMod(SetupMode* owner, BridgeMod* bridge);

  bool validate(const zl::message& request, zl::message& error) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  BridgeMod* bridge_;
};

}  // namespace brisconf
