/*
 * Maps one shared value onto a table entry for each guest interface. read() builds entry_ in
 * parallel with the guest list, slot by slot, and apply() reuses those slots to update entries,
 * add missing ones or remove them when the value is 0.
 */
#include "services/brisconf/mods/guest/guest_access_entry_mod.h"

#include <algorithm>

#include "platform/qmsg/keys.h"

namespace brisconf {

namespace {
const zl::u32_id GUEST(4), VALUE(8), R_VALUE(635);
const uint32_t NONE = GuestMod::NONE;
}  // namespace

GuestAccessEntryMod::GuestAccessEntryMod(SetupMode* owner, GuestMod* guests, ObjMap* entries)
    : Mod(owner, guests), guests_(guests), table_(entries) {
  watch(entries);
}

void GuestAccessEntryMod::read(zl::message& record) {
  list_ = guests_->ports();
  entry_.clear();
  entry_.resize(list_.size(), NONE);
  bool found = false, differ = false;
  uint32_t common = 0;
  for (const auto& e : table_->objects()) {
    uint32_t guest = e.second.get(GUEST, NONE);
    // Radios without a guest are NONE in the list, so an entry without a guest would otherwise
    // match such a slot.
    if (guest == NONE) continue;
    auto at = std::find(list_.begin(), list_.end(), guest);
    if (at == list_.end()) continue;
    size_t slot = size_t(at - list_.begin());
    // With duplicates the first entry holds the slot and later ones are ignored.
    if (entry_[slot] != NONE) continue;
    entry_[slot] = e.first;
    uint32_t v = e.second.get(STD_DISABLED, false) ? 0u : e.second.get(VALUE, 0u);
    // Values 5, 7, 7 set differ at the second entry and it stays set, so the result is 0.
    if (found && v != common) differ = true;
    common = v;
    found = true;
  }
  bool complete = !entry_.empty() && std::find(entry_.begin(), entry_.end(), NONE) == entry_.end();
  record.set(R_VALUE, found && !differ && complete ? common : 0u);
}

bool GuestAccessEntryMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  const vector<uint32_t> list = guests_->ports();
  bool noGuest = list.empty() || std::find(list.begin(), list.end(), NONE) != list.end();
  uint32_t v = noGuest ? 0u : next.get(R_VALUE, 0u);
  uint32_t cur = record.get(R_VALUE, 0u);
  // An unchanged non-zero value is still written when the guest list has changed.
  if (v == cur && (v == 0 || sameIds(list, list_))) return false;
  if (v == 0) {
    for (uint32_t id : entry_)
      if (id != NONE) table_->removeObject(who, id, this);
    return true;
  }
  uint32_t before = table_->objects().empty() ? NONE : table_->objects().begin()->first;
  for (size_t i = 0; i < list.size(); ++i) {
    uint32_t id = i < entry_.size() ? entry_[i] : NONE;
    zl::message f;
    f.set(GUEST, list[i]);
    f.set(VALUE, v);
    f.set(STD_DISABLED, false);
    if (id == NONE) f.set(STD_NEXTID, before);
    // Two new entries A and B in a table starting with X end up as B, A, X.
    before = writeQueued(*table_, who, id, f);
  }
  return true;
}

}  // namespace brisconf
