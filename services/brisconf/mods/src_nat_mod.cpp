/*
 * Picks the one masquerade rule that covers the WAN and switches it on or off. read() scans the
 * NAT table for it and keeps its id, its state and the interface it named in own_, enabled_ and
 * matchedOut_. apply() then compares the request with the record, removes masquerade rules left on
 * LAN ports and writes the chosen rule in its interface-list form.
 */
#include "services/brisconf/mods/src_nat_mod.h"

#include <algorithm>

#include "platform/qmsg/keys.h"
#include "services/brisconf/iface_query.h"

namespace brisconf {

namespace {
const zl::bool_id R_ON(9), F401(401), F3003(3003), F2003(2003), F26(26);
const zl::string_id CHAIN(39);
const zl::u32_id ACTION(40), OUT_IFACE(2), OUT_LIST(1103);
const uint32_t MASQUERADE = 21;

bool isMasquerade(const zl::message& r) {
  return r.get(CHAIN, string()) == "srcnat" && r.get(ACTION, 0u) == MASQUERADE;
}
}  // namespace

SrcNatMod::SrcNatMod(SetupMode* owner, BridgeMod* bridge, PppoeMod* pppoe, InterfaceListMod* lists, ObjMap* nat)
    : Mod(owner, lists), bridge_(bridge), pppoe_(pppoe), lists_(lists), nat_(nat) {
  addDependentOf(bridge);
  addDependentOf(pppoe);
  watch(nat);
}

void SrcNatMod::read(zl::message& record) {
  own_ = matchedOut_ = BridgeMod::NONE;
  enabled_ = false;
  uint32_t wanIf = pppoe_->wanInterface(), wanPort = bridge_->wanPort();
  const vector<uint32_t>& lans = bridge_->lanPorts();
  uint32_t firstLan = lans.empty() ? BridgeMod::NONE : lans[0];
  const zl::message* wan = bridge_->portsMod()->ifaces()->find(wanIf);
  for (const auto& e : nat_->objects()) {
    const zl::message& r = e.second;
    if (!isMasquerade(r)) continue;
    bool on = !r.get(STD_DISABLED, false);
    uint32_t out = r.get(OUT_IFACE, BridgeMod::NONE);
    // A rule by interface list fits when list membership differs from F2003, which thus inverts
    // the match: WAN in the list with F2003 false fits, and so does WAN outside it with F2003
    // true. The scan goes on, so a later rule can still replace this one.
    if (!r.get(F401, false) && r.get(F3003, false)) {
      bool listed = wan && inList(*wan, r.get(OUT_LIST, BridgeMod::NONE));
      if (listed != r.get(F2003, false)) {
        own_ = e.first;
        enabled_ = on;
      }
      continue;
    }
    if (!r.get(F401, false)) continue;
    // With F26 set, the rule is taken if it names the first LAN port, and only if nothing was
    // found before.
    if (r.get(F26, false)) {
      if (out == firstLan && own_ == BridgeMod::NONE) {
        own_ = e.first;
        enabled_ = on;
        break;
      }
      continue;
    }
    if (out == wanIf) {
      own_ = e.first;
      enabled_ = on;
      matchedOut_ = out;
      break;
    }
    // A fallback for when the PPPoE client is the WAN interface but the rule still names the port
    // beneath it. There is no break, so a later rule naming wanIf itself still wins.
    if (out == wanPort && own_ == BridgeMod::NONE) {
      own_ = e.first;
      enabled_ = on;
      matchedOut_ = wanPort;
    }
  }
  record.set(R_ON, own_ != BridgeMod::NONE && enabled_);
}

bool SrcNatMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  bool on = next.get(R_ON, false), cur = record.get(R_ON, false);
  vector<uint32_t> stale;
  for (uint32_t p : bridge_->lanPorts())
    if (bridge_->member(p, nullptr)) stale.push_back(p);
  if (on == cur && stale.empty()) {
    // Unchanged and on, the rule is still rewritten if it names an outdated interface: matched on
    // port 1 while wanInterface() is now 20, it goes on to the write below.
    if (!(on && matchedOut_ != BridgeMod::NONE && matchedOut_ != pppoe_->wanInterface())) return false;
  } else {
    if (!stale.empty()) {
      // Ids are collected first so that the table is not changed while it is being walked. The
      // module's own rule is spared.
      vector<uint32_t> drop;
      for (const auto& e : nat_->objects()) {
        const zl::message& r = e.second;
        if (e.first != own_ && isMasquerade(r) && r.get(F401, false) && !r.get(F26, false) &&
            std::find(stale.begin(), stale.end(), r.get(OUT_IFACE, BridgeMod::NONE)) != stale.end())
          drop.push_back(e.first);
      }
      for (uint32_t id : drop) nat_->removeObject(who, id, this);
    }
    if (!on && own_ == BridgeMod::NONE) return true;
  }
  zl::message f;
  f.set(STD_DISABLED, !on);
  if (on) {
    f.set(CHAIN, "srcnat");
    f.set(ACTION, MASQUERADE);
    f.set(F3003, true);
    f.set(F2003, false);
    f.set(OUT_LIST, lists_->wanList());
  }
  writeQueued(*nat_, who, own_, f);
  return true;
}

}  // namespace brisconf
