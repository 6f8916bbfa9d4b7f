/*
 * Maps two record numbers onto the table row whose single entry names the WAN port. read() finds
 * that row and remembers its id, and apply() uses the id to remove, update or create the row. In
 * the bridged state adjust() zeroes both numbers, which leads apply() into its removal branch.
 */
#include "services/brisconf/mods/wan_target_mod.h"

namespace brisconf {

namespace {
const zl::u32_id WAN_STATE(1), R_17(17), R_18(18);
const zl::message_array_id ENTRIES(114);
const zl::string_array_id NAMES(12);
const zl::u32_id ENTRY_PORT(5);
const zl::u64_id F_316(316), F_216(216);
const uint32_t BRIDGED = 2;
}  // namespace

// Requiring exactly one entry is what lets read() use element 0 without a further check.
bool wanTargetShape(const zl::message& obj) {
  const vector<zl::message>* entries = obj.find(ENTRIES);
  const vector<string>* names = obj.find(NAMES);
  return entries && entries->size() == 1 && (!names || names->empty());
}

WanTargetMod::WanTargetMod(SetupMode* owner, BridgeMod* bridge, ObjMap* targets)
    : Mod(owner, bridge), bridge_(bridge), targets_(targets) {
  watch(targets);
}

void WanTargetMod::adjust(const zl::message& record, zl::message& request) {
  // A state in the request wins over the recorded one, so the request that switches to bridged
  // already clears both numbers.
  uint32_t state = request.has(WAN_STATE) ? request.get(WAN_STATE, 0u) : record.get(WAN_STATE, 0u);
  if (state != BRIDGED) return;
  request.set(R_17, 0u);
  request.set(R_18, 0u);
}

void WanTargetMod::read(zl::message& record) {
  own_ = BridgeMod::NONE;
  uint32_t a = 0, b = 0;
  uint32_t wan = bridge_->wanPort();
  for (const auto& e : targets_->objects()) {
    const zl::message& o = e.second;
    if (!wanTargetShape(o)) continue;
    // NONE is tested separately because an entry without a port also reads as NONE and would
    // otherwise match a missing WAN port.
    if (wan == BridgeMod::NONE || (*o.find(ENTRIES))[0].get(ENTRY_PORT, BridgeMod::NONE) != wan) continue;
    own_ = e.first;
    // Only the low 32 bits are kept, so a stored 0x100000005 reads as 5.
    a = uint32_t(o.get(F_316, uint64_t(0)));
    b = uint32_t(o.get(F_216, uint64_t(0)));
    break;
  }
  record.set(R_17, a);
  record.set(R_18, b);
}

bool WanTargetMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& next) {
  uint32_t a = next.get(R_17, 0u), b = next.get(R_18, 0u);
  if (a == record.get(R_17, 0u) && b == record.get(R_18, 0u)) return false;
  if (a == 0 && b == 0) {
    if (own_ == BridgeMod::NONE) return false;
    targets_->removeObject(who, own_, this);
    return true;
  }
  uint32_t wan = bridge_->wanPort();
  if (wan == BridgeMod::NONE) return false;
  zl::message entry;
  entry.set(ENTRY_PORT, wan);
  zl::message f;
  f.set(ENTRIES, vector<zl::message>{entry});
  f.set(F_316, uint64_t(a));
  f.set(F_216, uint64_t(b));
  writeQueued(*targets_, who, own_, f);
  return true;
}

}  // namespace brisconf
