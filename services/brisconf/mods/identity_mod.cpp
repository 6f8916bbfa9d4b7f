/*
 * Carries the name between record field 400 and the settings object; apply posts it only when the
 * new record holds a different one.
 */
#include "services/brisconf/mods/identity_mod.h"

namespace brisconf {

namespace {
const zl::string_id RECORD_NAME(400);
const zl::string_id OWNER_NAME(12);
}  // namespace

IdentityMod::IdentityMod(SetupMode* owner, ObjHolder* settings) : Mod(owner), settings_(settings) {
  watch(settings);
}

bool IdentityMod::apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) {
  const string* name = newRecord.find(RECORD_NAME);
  if (!name) return false;
  const string* current = record.find(RECORD_NAME);
  if (current && *current == *name) return false;
  zl::message f;
  f.set(OWNER_NAME, *name);
  settings_->postSet(who, f, this);
  return true;
}

void IdentityMod::read(zl::message& record) {
  // Without a stored name field 400 is not set here, and apply takes a missing current name as a
  // change.
  if (const string* name = settings_->object().find(OWNER_NAME)) record.set(RECORD_NAME, *name);
}

}  // namespace brisconf
