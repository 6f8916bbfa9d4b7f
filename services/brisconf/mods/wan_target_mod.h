// WanTargetMod: the one entry of the [20,9] table that targets the WAN
// port (an object whose message array 114 holds the single entry {5 = WAN
// port} and whose string array 12 is empty). Record 17 and 18 are its u64
// fields 316 and 216 (low 32 bits; 0 without an entry). Both 0 removes the
// entry; in bridged mode (record 1 = 2) both are 0.
#pragma once

#include "services/brisconf/mods/bridge_mod.h"

namespace brisconf {

class WanTargetMod : public Mod {
 public:
  // `targets` is the [20,9] mirror.
  WanTargetMod(SetupMode* owner, BridgeMod* bridge, ObjMap* targets);

  void adjust(const zl::message& record, zl::message& request) override;
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;

  uint32_t ownId() const { return own_; }

 private:
  BridgeMod* bridge_;
  ObjMap* targets_;
  uint32_t own_ = BridgeMod::NONE;
};

// Whether an object of [20,9] has the shape of a WAN entry (kept by the
// mirror; other objects are dropped from its copy).
bool wanTargetShape(const zl::message& obj);

}  // namespace brisconf
