// UpgradeCheckMod: whether the system service's upgrade object [24,24]
// reports a new version (its field 5 is 1), as record field 1100. The object
// is followed only from the mode's first subscriber on (the set-up page is
// open) until the modes unload.
#pragma once

#include "services/brisconf/mod.h"

namespace brisconf {

class UpgradeCheckMod : public Mod {
 public:
  UpgradeCheckMod(SetupMode* owner, ObjHolder* upgrade);
  ~UpgradeCheckMod() override;

  // Writes nothing; true, so the module is read again after every set.
  bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) override;
  void read(zl::message& record) override;
  void onFirstSubscriber() override;
  void stopWatching() override;

 private:
  ObjHolder* upgrade_;
  bool listening_ = false;
};

}  // namespace brisconf
