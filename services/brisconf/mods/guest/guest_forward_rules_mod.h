// GuestForwardRulesMod: two accept rules per guest interface in the forward
// chain of the [20,31] table, {20 = "forward", 205 = true, 1 = guest,
// 19 = 2} (traffic from the guest) and {20 = "forward", 206 = true,
// 2 = guest, 19 = 2} (traffic to it). A radio without a guest interface
// loses its two rules. Writes no record field.
#pragma once

#include "services/brisconf/mods/guest/guest_mod.h"

namespace brisconf {

class GuestForwardRulesMod : public Mod {
 public:
  GuestForwardRulesMod(SetupMode* owner, GuestMod* guests, ObjMap* rules);

  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  // Per entry of the guest list as last read: the rule ids (NONE = none).
  const vector<uint32_t>& fromRules() const { return from_; }
  const vector<uint32_t>& toRules() const { return to_; }

 private:
  GuestMod* guests_;
  ObjMap* rules_;
  vector<uint32_t> list_;
  vector<uint32_t> from_, to_;
};

}  // namespace brisconf
