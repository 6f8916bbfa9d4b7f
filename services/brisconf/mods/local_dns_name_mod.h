// LocalDnsNameMod: the DNS service's static entry of the router's local
// host name ([14,3], name in field 1) follows the router's LAN address
// (field 5). The entry is never added or removed here; without it the LAN
// address is not published in DNS.
#pragma once

#include "services/brisconf/mods/lan_address_mod.h"

namespace brisconf {

class LocalDnsNameMod : public Mod {
 public:
  LocalDnsNameMod(SetupMode* owner, LanAddressMod* lan, ObjMap* staticEntries);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  LanAddressMod* lan_;
  ObjMap* entries_;
  uint32_t entry_ = BridgeMod::NONE;
};

}  // namespace brisconf
