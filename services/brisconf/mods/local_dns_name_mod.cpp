/*
 * Points the static DNS entry of the local host name at the LAN address. read finds the entry, and
 * apply writes the address LanAddressMod last read.
 */
#include "services/brisconf/mods/local_dns_name_mod.h"

#include "services/brisconf/deployment.h"

namespace brisconf {

namespace {
const zl::string_id NAME(1);
const zl::be32_id ADDRESS(5);
}  // namespace

LocalDnsNameMod::LocalDnsNameMod(SetupMode* owner, LanAddressMod* lan, ObjMap* staticEntries)
    : Mod(owner, lan), lan_(lan), entries_(staticEntries) {
  watch(staticEntries);
}

void LocalDnsNameMod::read(zl::message&) {
  entry_ = BridgeMod::NONE;
  for (const auto& e : entries_->objects())
    if (e.second.get(NAME, string()) == kLocalHostName) {
      entry_ = e.first;
      break;
    }
}

bool LocalDnsNameMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  if (entry_ == BridgeMod::NONE) return false;
  // The has test matters when the LAN address is 0: an entry without field 5 would otherwise look
  // up to date.
  const zl::message* e = entries_->find(entry_);
  // Only a changed address is written: the DNS service keeps the entry.
  if (e && e->has(ADDRESS) && e->get(ADDRESS, 0u) == lan_->address()) return false;
  zl::message f;
  f.set(ADDRESS, lan_->address());
  writeQueued(*entries_, who, entry_, f);
  return true;
}

}  // namespace brisconf
