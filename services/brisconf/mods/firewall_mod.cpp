/*
 * Controls the firewall's input chain and three service switches that depend on interface lists.
 * adjust() lets a change of the firewall switch set the three others, read() derives all four from
 * the tables, and apply() rebuilds the chain if needed before posting the switches that changed.
 * The chain is judged by its first drop rule alone, whose id and interface are kept for later
 * calls.
 */
#include "services/brisconf/mods/firewall_mod.h"

#include "platform/qmsg/keys.h"
#include "services/brisconf/iface_query.h"

namespace brisconf {

namespace {
const zl::bool_id R_ON(31), R_15(32), R_2(33), R_20(34);
const zl::string_id CHAIN(39);
const zl::u32_id ACTION(40), RULE_IFACE(1), PROTO(11), F129(129), LIST(1102), S15_LIST(4), S2_LIST(2),
    S20_LIST(53);
const zl::bool_id F400(400), F25(25), F404(404), F417(417), F3002(3002), F2002(2002), S20_INVERT(52);
const uint32_t ALL_LIST = 0x2000000, S20_ALL = 0x2000003, DROP = 10;
}  // namespace

FirewallMod::FirewallMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, InterfaceListMod* lists,
                         ObjMap* filter, ObjHolder* s15, ObjHolder* s2, ObjHolder* s20)
    : Mod(owner, lists), bridge_(bridge), pppoe_(pppoe), lists_(lists), filter_(filter), s15_(s15), s2_(s2),
      s20_(s20) {
  addDependentOf(bridge);
  addDependentOf(pppoe);
  watch(filter);
  watch(s15);
  watch(s2);
  watch(s20);
}

void FirewallMod::adjust(const zl::message& record, zl::message& request) {
  const bool* on = request.find(R_ON);
  if (!on || *on == record.get(R_ON, false)) return;
  // Turning the firewall on closes the three services to the WAN and turning it off opens them,
  // replacing values sent in the same request.
  bool other = !*on;
  request.set(R_15, other);
  request.set(R_2, other);
  request.set(R_20, other);
}

void FirewallMod::read(zl::message& record) {
  on_ = false;
  dropIface_ = drop_ = BridgeMod::NONE;
  for (const auto& e : filter_->objects()) {
    const zl::message& r = e.second;
    // A rule without an action reads as 0xffffffff and so cannot pass for a drop rule.
    if (r.get(CHAIN, string()) != "input" || r.get(ACTION, 0xffffffffu) != DROP) continue;
    drop_ = e.first;
    on_ = !r.get(STD_DISABLED, false);
    // The interface is kept only if the rule matches on it without inversion. Otherwise dropIface_
    // stays NONE and apply() sees no interface to compare.
    if (r.get(F400, false) && !r.get(F25, false)) dropIface_ = r.get(RULE_IFACE, BridgeMod::NONE);
    break;
  }
  const zl::message* wan = bridge_->portsMod()->ifaces()->find(bridge_->wanPort());
  // Inversion flips membership: a WAN port outside the list gives true when inverted. A WAN port
  // that is not found counts as outside.
  auto in = [&](uint32_t list, bool invert) { return (wan && inList(*wan, list)) != invert; };
  record.set(R_ON, on_);
  record.set(R_15, in(s15_->object().get(S15_LIST, BridgeMod::NONE), false));
  record.set(R_2, in(s2_->object().get(S2_LIST, BridgeMod::NONE), false));
  record.set(R_20, in(s20_->object().get(S20_LIST, BridgeMod::NONE), s20_->object().get(S20_INVERT, false)));
}

bool FirewallMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool cur = record.get(R_ON, false);
  bool on = next.get(R_ON, cur);
  bool wrote = false;
  // The chain is also rebuilt when its drop rule names an interface that is no longer the WAN.
  if (on != cur || (on && dropIface_ != BridgeMod::NONE && dropIface_ != pppoe_->wanInterface())) {
    vector<uint32_t> input;
    for (const auto& e : filter_->objects())
      if (e.second.get(CHAIN, string()) == "input") input.push_back(e.first);
    for (uint32_t id : input) filter_->removeObject(who, id, this);
    // The old rules are flushed before the new ones are queued.
    filter_->flushPending();
    wrote = true;
    if (on) {
      zl::message r[4];
      for (zl::message& m : r) {
        m.set(CHAIN, "input");
        m.set(ACTION, 0u);
      }
      r[0].set(F404, true);
      r[0].set(PROTO, 1u);
      r[1].set(F417, true);
      r[1].set(F129, 2u);
      r[2].set(F417, true);
      r[2].set(F129, 4u);
      // Replaces the action 0 set in the loop, so the first three rules keep 0 and the last one
      // drops. The array is written in order, which puts the drop after them.
      r[3].set(ACTION, DROP);
      r[3].set(F3002, true);
      r[3].set(F2002, true);
      r[3].set(LIST, lists_->lanList());
      for (zl::message& m : r) writeQueued(*filter_, who, BridgeMod::NONE, m);
    }
  }
  uint32_t lan = lists_->lanList();
  struct Switch {
    zl::bool_id field;
    ObjHolder* settings;
    uint32_t key, all;
  };
  for (Switch s : {Switch{R_15, s15_, 4, ALL_LIST}, Switch{R_2, s2_, 2, ALL_LIST}, Switch{R_20, s20_, 53, S20_ALL}}) {
    bool curOn = record.get(s.field, false), want = next.get(s.field, curOn);
    if (want == curOn) continue;
    zl::message f;
    // The inversion is cleared along with the list, because a leftover true would turn the new
    // list into its opposite.
    if (s.settings == s20_) f.set(S20_INVERT, false);
    // An open service gets the wide list constant and a closed one the LAN list, so the WAN port
    // is let in or left out by membership.
    f.set(zl::u32_id(s.key), want ? s.all : lan);
    s.settings->postSet(who, f, this);
    wrote = true;
  }
  return wrote;
}

}  // namespace brisconf
