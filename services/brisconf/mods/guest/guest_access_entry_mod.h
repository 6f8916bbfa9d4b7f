// GuestAccessEntryMod: one entry per guest interface in the access table
// [88,2], {4 = guest, 8 = value}. Record 635 (u32) = the value all guests'
// entries share (a disabled entry counts as 0); 0 when they differ, when a
// guest has no entry or a radio has no guest. 0 removes the entries; a new
// entry is placed before the table's first object (the first guest's) or
// before the entry of the guest before it.
#pragma once

#include "services/brisconf/mods/guest/guest_mod.h"

namespace brisconf {

class GuestAccessEntryMod : public Mod {
 public:
  GuestAccessEntryMod(SetupMode* owner, GuestMod* guests, ObjMap* entries);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  // Per guest list slot as last read: its entry (NONE = none).
  const vector<uint32_t>& entries() const { return entry_; }

 private:
  GuestMod* guests_;
  ObjMap* table_;
  vector<uint32_t> list_;
  vector<uint32_t> entry_;
};

}  // namespace brisconf
