/*
 * Copies the DNS server list between the settings object and the record. read() fills the routed
 * and bridged fields alike, and apply() takes the field of the current mode and posts the list
 * when it differs.
 */
#include "services/brisconf/mods/dns_servers_mod.h"

namespace brisconf {

namespace {
const zl::message_array_id SERVERS(10), ROUTED(19), BRIDGED(105);

// Order counts: the same servers in another order are a change.
bool sameEntries(const vector<zl::message>& a, const vector<zl::message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}
}  // namespace

DnsServersMod::DnsServersMod(SetupMode* owner, BridgeMod* bridge, ObjHolder* dnsSettings)
    : Mod(owner, bridge), bridge_(bridge), settings_(dnsSettings) {
  watch(dnsSettings);
}

void DnsServersMod::read(zl::message& record) {
  const vector<zl::message>* servers = settings_->object().find(SERVERS);
  if (!servers) return;
  record.set(ROUTED, *servers);
  record.set(BRIDGED, *servers);
}

bool DnsServersMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  zl::message_array_id field = bridge_->bridged() ? BRIDGED : ROUTED;
  const vector<zl::message>* wanted = next.find(field);
  // A missing field means no change, whereas an empty list that is present counts as a wanted
  // value.
  if (!wanted) return false;
  const vector<zl::message>* current = record.find(field);
  if (current && sameEntries(*current, *wanted)) return false;
  zl::message f;
  f.set(SERVERS, *wanted);
  settings_->postSet(who, f, this);
  return true;
}

}  // namespace brisconf
