// Mod: one feature of a set-up mode (the WAN address, the bridge, the DHCP
// server, ...). A module fills its fields of the mode's flat record from
// mirrors of other services' tables and writes what a set request changes
// back through them. The mode drives its modules in construction order: a
// module built on another (its base) comes after it and is read again after
// it whenever the base's data changes.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/brisconf/identity.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

class SetupMode;

class Mod {
 public:
  // Registers with `owner` (appended to its module list) and, when `base`
  // is given, as a dependent of `base`.
  Mod(SetupMode* owner, Mod* base = nullptr);
  // Also a dependent of `baseA` (before `base`).
  Mod(SetupMode* owner, Mod* baseA, Mod* base);
  virtual ~Mod();
  Mod(const Mod&) = delete;
  Mod& operator=(const Mod&) = delete;

  // Checks a set request before anything is written; on false `error` holds
  // the reply (an error message).
  virtual bool validate(const zl::message& request, zl::message& error);
  // Normalises the request against the current record before the merge.
  virtual void adjust(const zl::message& record, zl::message& request);
  // Writes what differs between record and newRecord; true = wrote something.
  virtual bool apply(const RequestIdentity& who, const zl::message& record, const zl::message& newRecord) = 0;
  // Fills the module's fields of the record from the mirrors.
  virtual void read(zl::message& record) = 0;
  virtual void addNotes(vector<string>& notes);
  // The modes are unloaded: stop timers and pending requests.
  virtual void stopWatching();
  // A mode-specific command; true = handled and replied.
  virtual bool handleCommand(const zl::message& request, unsigned cmd);
  virtual void onFirstSubscriber();
  // Condition modules: whether the mode can stay active.
  virtual bool isUsable() const;
  // Appends the tagged ids of the module's secret record fields (keys,
  // passwords): they are never stored with the mode's last request; the
  // module reads them back from their owner.
  virtual void addSecrets(vector<uint32_t>& tagged) const;

  SetupMode* owner() const { return owner_; }
  const vector<Mod*>& dependents() const { return dependents_; }
  const vector<ObjMirror*>& watched() const { return watched_; }
  bool changed = false;
  // Its mirrors changed since it was last read (outside a set).
  bool stale = false;

 protected:
  void watch(ObjMirror* m) { watched_.push_back(m); }
  // Also read again after `base` (a module built on several others).
  void addDependentOf(Mod* base) {
    if (base) base->dependents_.push_back(this);
  }
  // A change of `table` that waits for the owner's answer (also every add);
  // a refusal is reported to the mode, whose set reply then fails with the
  // owner's text. The object's id, or ObjMirror::NO_ID.
  uint32_t writeWaited(ObjMap& table, const RequestIdentity& who, uint32_t id, const zl::message& fields);
  // A queued change (shown at once, sent at the next pass); an add (id
  // NO_ID or unknown) waits and is reported as writeWaited's are.
  uint32_t writeQueued(ObjMap& table, const RequestIdentity& who, uint32_t id, const zl::message& fields);

 private:
  SetupMode* owner_;
  vector<Mod*> dependents_;
  vector<ObjMirror*> watched_;
};

}  // namespace brisconf
