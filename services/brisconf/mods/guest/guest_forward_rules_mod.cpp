/*
 * Keeps the forward chain's accept rules in step with the guest interfaces. read takes the guest
 * module's list and finds, slot by slot, the rule for traffic from each guest and the rule for
 * traffic to it. apply compares that remembered list with the current one and, if they differ,
 * rewrites or removes the rules through the ids read found.
 */
#include "services/brisconf/mods/guest/guest_forward_rules_mod.h"

#include <algorithm>

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::string_id CHAIN(20);
const zl::u32_id IN_IFACE(1), OUT_IFACE(2), ACTION(19);
const zl::bool_id HAS_IN(205), HAS_OUT(206), NOT_IN(14), NOT_OUT(15);
const uint32_t NONE = GuestMod::NONE, ACCEPT = 2;

// The entry of `list` that holds `guest`, or -1 (NONE is never listed).
int entryOf(const vector<uint32_t>& list, uint32_t guest) {
  // A slot without a guest holds NONE, and a rule without the interface field reads as NONE too;
  // without this test the two would match.
  if (guest == NONE) return -1;
  auto it = std::find(list.begin(), list.end(), guest);
  return it == list.end() ? -1 : int(it - list.begin());
}
}  // namespace

GuestForwardRulesMod::GuestForwardRulesMod(SetupMode* owner, GuestMod* guests, ObjMap* rules)
    : Mod(owner, guests), guests_(guests), rules_(rules) {
  watch(rules);
}

void GuestForwardRulesMod::read(zl::message&) {
  list_ = guests_->ports();
  from_.clear();
  from_.resize(list_.size(), NONE);
  to_.clear();
  to_.resize(list_.size(), NONE);
  for (const auto& e : rules_->objects()) {
    const zl::message& r = e.second;
    if (r.get(CHAIN, string()) != "forward") continue;
    int i = -1;
    if (r.get(HAS_IN, false) && !r.get(NOT_IN, false) && (i = entryOf(list_, r.get(IN_IFACE, NONE))) >= 0) {
      // The first matching rule in map order is taken; later duplicates are left alone.
      if (from_[i] == NONE) from_[i] = e.first;
    } else if (r.get(HAS_OUT, false) && !r.get(NOT_OUT, false) &&
               (i = entryOf(list_, r.get(OUT_IFACE, NONE))) >= 0) {
      if (to_[i] == NONE) to_[i] = e.first;
    }
  }
}

bool GuestForwardRulesMod::apply(const RequestIdentity& who, const zl::message&, const zl::message&) {
  const vector<uint32_t> list = guests_->ports();
  // Only a change in the guest ids leads to writes; equal lists leave the rules as they are.
  if (sameIds(list, list_)) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    uint32_t from = i < from_.size() ? from_[i] : NONE, to = i < to_.size() ? to_[i] : NONE;
    // The radio has lost its guest, so the rules found for its old one go.
    if (list[i] == NONE) {
      if (from != NONE) rules_->removeObject(who, from, this);
      if (to != NONE) rules_->removeObject(who, to, this);
      continue;
    }
    zl::message in;
    in.set(CHAIN, "forward");
    in.set(HAS_IN, true);
    in.set(IN_IFACE, list[i]);
    in.set(ACTION, ACCEPT);
    writeQueued(*rules_, who, from, in);
    zl::message out;
    out.set(CHAIN, "forward");
    out.set(HAS_OUT, true);
    out.set(OUT_IFACE, list[i]);
    out.set(ACTION, ACCEPT);
    writeQueued(*rules_, who, to, out);
  }
  return true;
}

}  // namespace brisconf
