/*
 * Maintains a single input rule and translates between it and a value of 0, 1 or 2. read() looks
 * for a rule of the exact shape that apply() writes and keeps its id, so a later apply() rewrites
 * or removes that rule instead of adding a second one. adjust() forces the value to 0 outside mode
 * 2.
 */
#include "services/brisconf/mods/dhcp_accept_rule_mod.h"

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::u32_id R_RULE(103), MODE(1);
const zl::string_id CHAIN(20);
const zl::u32_id ACTION(19), IN_IFACE(1), ETHER(5), PROTO(10), FROM(76), TO(77);
const zl::bool_id F13(13), F14(14), F18(18), F129(129), F204(204), F205(205), F209(209), F238(238);
}  // namespace

DhcpAcceptRuleMod::DhcpAcceptRuleMod(SetupMode* owner, PortsMod* ports, BridgeMod* bridge, DhcpClientMod* dhcp,
                                     ObjMap* rules)
    : Mod(owner, dhcp), ports_(ports), bridge_(bridge), dhcp_(dhcp), rules_(rules) {
  addDependentOf(ports);
  addDependentOf(bridge);
  watch(rules);
}

void DhcpAcceptRuleMod::adjust(const zl::message& record, zl::message& request) {
  // The mode comes from the request, then from the record, then defaults to 1. A request without a
  // mode therefore keeps its rule value when the record holds 2.
  if (request.get(MODE, record.get(MODE, 1u)) != 2) request.set(R_RULE, 0u);
}

void DhcpAcceptRuleMod::read(zl::message& record) {
  port_ = ports_->ports().empty() ? BridgeMod::NONE : ports_->ports()[0];
  own_ = BridgeMod::NONE;
  uint32_t value = 0;
  for (const auto& e : rules_->objects()) {
    const zl::message& r = e.second;
    // The defaults make a missing field fail the match; F13 and F18 must be present and false.
    if (r.get(CHAIN, string()) != "input" || !r.get(F205, false) || !r.get(F204, false) || !r.get(F209, false) ||
        !r.get(F238, false) || r.get(ETHER, 0u) != 2048 || r.get(F13, true) || r.get(PROTO, 0u) != 17 ||
        r.get(F18, true))
      continue;
    bool has68 = r.get(FROM, 0u) <= 68 && 68 <= r.get(TO, 0u);
    // F129 inverts the port range: 67 to 68 matches with F129 false, and 1 to 67 matches with it
    // true.
    if (has68 == r.get(F129, false)) continue;
    own_ = e.first;
    // A disabled rule, or one on another port, reports 0 but stays in own_ for reuse.
    if (!r.get(STD_DISABLED, false) && r.get(ACTION, 0u) == 2 && r.get(IN_IFACE, BridgeMod::NONE) == port_)
      value = r.get(F14, false) ? 2 : 1;
    break;
  }
  record.set(R_RULE, value);
}

bool DhcpAcceptRuleMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  uint32_t v = next.get(R_RULE, 0u);
  if (record.get(R_RULE, 0u) == v && v == 0) return false;
  if (bridge_->bridged() && dhcp_->isUsable() && v != 0) {
    if (port_ == BridgeMod::NONE) return true;
    zl::message r;
    r.set(STD_DISABLED, false);
    r.set(CHAIN, "input");
    r.set(ACTION, 2u);
    r.set(F205, true);
    r.set(F14, v == 2);
    r.set(IN_IFACE, port_);
    r.set(F204, true);
    r.set(F13, false);
    r.set(ETHER, 2048u);
    r.set(F209, true);
    r.set(F18, false);
    r.set(PROTO, 17u);
    r.set(F238, true);
    r.set(F129, false);
    r.set(FROM, 68u);
    r.set(TO, 68u);
    writeQueued(*rules_, who, own_, r);
    return true;
  }
  // Also reached with a non-zero value when the bridge mode or the DHCP client no longer calls for
  // the rule.
  if (own_ != BridgeMod::NONE) rules_->removeObject(who, own_, this);
  return true;
}

}  // namespace brisconf
