/*
 * Turns the state of the upgrade object into one record flag, and registers for that object's
 * changes only between onFirstSubscriber() and stopWatching().
 */
#include "services/brisconf/mods/upgrade_check_mod.h"

#include <stdio.h>

#include "services/brisconf/setup_mode.h"

namespace brisconf {

UpgradeCheckMod::UpgradeCheckMod(SetupMode* owner, ObjHolder* upgrade) : Mod(owner), upgrade_(upgrade) {}

UpgradeCheckMod::~UpgradeCheckMod() { stopWatching(); }

bool UpgradeCheckMod::apply(const RequestIdentity&, const zl::message&, const zl::message&) { return true; }

void UpgradeCheckMod::read(zl::message& record) {
  record.set(zl::bool_id(1100), upgrade_->object().get(zl::u32_id(5), 0u) == 1);
}

void UpgradeCheckMod::onFirstSubscriber() {
  if (listening_) return;
  printf("checking for new version\n");
  fflush(stdout);
  listening_ = true;
  upgrade_->listen(&SetupMode::onMirror, this);
}

void UpgradeCheckMod::stopWatching() {
  // listening_ pairs each unlisten() with one listen(); the destructor may call this after an
  // earlier stop, and then nothing happens.
  if (!listening_) return;
  listening_ = false;
  upgrade_->unlisten(&SetupMode::onMirror, this);
}

}  // namespace brisconf
