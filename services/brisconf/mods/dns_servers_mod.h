// DnsServersMod: the upstream DNS servers, the message array 10 of the DNS
// service's settings [14,2], shown as record fields 19 (routed) and 105
// (bridged). Entries are kept whole, also those without an IPv4 address
// (field 1), such as IPv6-only servers: a write of the list never loses
// them.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class DnsServersMod : public Mod {
 public:
  DnsServersMod(SetupMode* owner, BridgeMod* bridge, ObjHolder* dnsSettings);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

 private:
  BridgeMod* bridge_;
  ObjHolder* settings_;
};

}  // namespace brisconf
