// faketable::FakeTable: one table of the fake service, built on the
// toolbox's Table (standard commands, paged get-all, CMD_NOTIFY/STD_LIST
// notices to subscribers), with the rule set in front of it.
//
// Beyond the table itself:
//   - a record for CMD_GET and CMD_SET when the fixture gives one: CMD_SET
//     merges the request's fields (SYS_DROP clears fields, as it does in an
//     object set) and announces the
//     record to the CMD_NOTIFY subscribers as {STD_LIST = [record]};
//   - an optional bare-object notice (the object with SYS_CMD = code) after
//     every add and set, and a removal notice {STD_ID, STD_REMOVED = 1};
//   - growing counters (Growth): the value read is the stored one plus
//     perSecond for every second since the table was made (growth_clock.h);
//   - every accepted write (record set, object add, set, remove, move) goes
//     to the write log.
#pragma once

#include <stdint.h>

#include "platform/faketable/fixture.h"
#include "platform/faketable/rules.h"
#include "platform/faketable/write_log.h"
#include "platform/qbox/table.h"

namespace faketable {

// Milliseconds of CLOCK_MONOTONIC plus the test clock's offset (growth_clock.h).
uint64_t monotonicMs();

class GrowObject : public PlainObject {
 public:
  GrowObject(const vector<Growth>& grow, uint64_t startMs) : grow_(grow), startMs_(startMs) {}
  void save(zl::message& msg, unsigned flags) const override;
  const vector<Growth>& grow() const { return grow_; }
  void setGrow(const vector<Growth>& g) { grow_ = g; }
  uint64_t startMs() const { return startMs_; }

 private:
  vector<Growth> grow_;
  uint64_t startMs_;
};

class FakeTable : public Ruled<Table> {
 public:
  // The table of `spec` (objects loaded, nothing announced); `log` may be null.
  FakeTable(const TableSpec& spec, RuleSet* rules, WriteLog* log);

  // Growing counters are read at the request's second when it names one.
  void handleCmd(const zl::message& msg, unsigned cmd) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdGet(const zl::message& req) override;
  zl::message cmdSet(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdMoveObj(const zl::message& req) override;
  zl::message getObject(unsigned id) override;
  // The table's getobj commands are answered as CMD_GETOBJ.
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  Object* createObject() override;
  void copyObject(Object* dst, const Object* src) override;
  // A set's SYS_DROP clears those fields of the object.
  zl::message checkSet(Object* obj, Object* old) override;
  void afterAdd(Object* obj) override;
  void afterSet(Object* obj) override;
  void afterRemove(Object* obj) override;

  const zl::message& record() const { return record_; }
  // Get-all requests answered and the objects their replies held.
  unsigned getAlls() const { return getAlls_; }
  unsigned objectsSent() const { return objectsSent_; }

 private:
  void logWrite(const zl::message& req, unsigned cmd, const zl::message& reply, unsigned id, bool hasId);

  bool hasRecord_;
  zl::message record_;
  unsigned objectNotice_, removalNotice_;
  uint32_t growAt_;
  vector<unsigned> getObjCommands_;
  unsigned getAlls_ = 0, objectsSent_ = 0;
  WriteLog* log_;
  uint64_t startMs_;
  vector<uint32_t> drop_;  // SYS_DROP of the set being applied
};

}  // namespace faketable
