/*
 * Gives set-up modules their default behaviour and a common way to write to mirrored tables. A
 * module enters its bases' dependent lists and its owner's module list while it is constructed.
 * Both write helpers name the module as the listener to skip, so it is not notified of its own
 * change, and report a NO_ID result to the mode with the table's error text.
 */
#include "services/brisconf/mod.h"

#include "services/brisconf/setup_mode.h"

namespace brisconf {

Mod::Mod(SetupMode* owner, Mod* base) : owner_(owner) {
  if (base) base->dependents_.push_back(this);
  // The derived class is not constructed yet, so addModule must not rely on the module's
  // overrides.
  owner->addModule(this);
}

Mod::Mod(SetupMode* owner, Mod* baseA, Mod* base) : owner_(owner) {
  if (baseA) baseA->dependents_.push_back(this);
  if (base) base->dependents_.push_back(this);
  owner->addModule(this);
}

Mod::~Mod() {}

bool Mod::validate(const zl::message&, zl::message&) { return true; }
void Mod::adjust(const zl::message&, zl::message&) {}
void Mod::addNotes(vector<string>&) {}
void Mod::stopWatching() {}
bool Mod::handleCommand(const zl::message&, unsigned) { return false; }
void Mod::onFirstSubscriber() {}
bool Mod::isUsable() const { return true; }
void Mod::addSecrets(vector<uint32_t>&) const {}

uint32_t Mod::writeWaited(ObjMap& table, const RequestIdentity& who, uint32_t id, const zl::message& fields) {
  uint32_t got = table.setObject(who, id, fields, this, true);
  if (got == ObjMirror::NO_ID) owner_->writeFailed(table.lastError());
  return got;
}

uint32_t Mod::writeQueued(ObjMap& table, const RequestIdentity& who, uint32_t id, const zl::message& fields) {
  // An add always waits for the owner: a refused one fails the set.
  uint32_t got = table.setObject(who, id, fields, this, false);
  if (got == ObjMirror::NO_ID) owner_->writeFailed(table.lastError());
  return got;
}

}  // namespace brisconf
