/*
 * Serves one table from a fixture: the base classes run the standard commands, and the overrides
 * here add a single record, growing counters, extra notices and the write log. A command enters
 * through handleCmd, which fixes the time for counter reads, and is then dispatched to a cmd
 * method. Write methods let the base do the work first and log only what it accepted. The table
 * holds GrowObjects only, and the casts in checkSet and copyObject depend on that.
 */
#include "platform/faketable/fake_table.h"

#include "platform/faketable/growth_clock.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace faketable {

uint64_t monotonicMs() { return clockMs(); }

void GrowObject::save(zl::message& msg, unsigned flags) const {
  PlainObject::save(msg, flags);
  if (grow_.empty()) return;
  for (const Growth& g : grow_) {
    // The sum replaces the stored value in the reply only: a base of 100 growing by 3 reads 130
    // after 10 seconds. A u32 wraps, so 4294967290 plus 10 reads 4. A field that isn't stored
    // counts from 0.
    uint64_t add = grownSince(startMs_, g.perSecond);
    uint32_t num = zl::numberOfTag(g.tagged);
    if (zl::typeOfTag(g.tagged) == zl::TYPE_U32)
      msg.set(zl::u32_id(num), uint32_t(fields().get(zl::u32_id(num), 0u) + add));
    else
      msg.set(zl::u64_id(num), fields().get(zl::u64_id(num), uint64_t(0)) + add);
  }
}

FakeTable::FakeTable(const TableSpec& spec, RuleSet* rules, WriteLog* log)
    : Ruled<Table>(nullptr, spec.idMin, spec.idMax, spec.ordered),
      hasRecord_(spec.hasRecord),
      record_(spec.record),
      objectNotice_(spec.objectNotice),
      removalNotice_(spec.removalNotice),
      growAt_(spec.growAt),
      getObjCommands_(spec.getObjCommands),
      log_(log),
      startMs_(monotonicMs()) {
  setRules(rules);
  init();
  for (const ObjectSpec& o : spec.objects) {
    GrowObject* obj = new GrowObject(o.grow, startMs_);
    obj->fields() = o.fields;
    if (!addLoaded(obj, o.id)) delete obj;  // the fixture reader checked ids already
  }
}

void FakeTable::handleCmd(const zl::message& msg, unsigned cmd) {
  // Needs a name so that it lives until the dispatch below has returned; a temporary would be gone
  // before any counter is read.
  ReadAt at(growAt_, msg);
  Ruled<Table>::handleCmd(msg, cmd);
}

zl::message FakeTable::cmdGetAll(const zl::message& req) {
  zl::message r = Table::cmdGetAll(req);
  ++getAlls_;
  // A reply without a list, such as an error, still counts as a request but adds no objects.
  if (const vector<zl::message>* list = r.find(STD_LIST)) objectsSent_ += unsigned(list->size());
  return r;
}

zl::message FakeTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  for (unsigned c : getObjCommands_)
    if (c == cmd) return cmdGetObj(req);
  return Ruled<Table>::cmdUnknown(req, cmd);
}

zl::message FakeTable::cmdGet(const zl::message& req) {
  if (!hasRecord_) return Table::cmdGet(req);
  return record_;
}

zl::message FakeTable::cmdSet(const zl::message& req) {
  if (!hasRecord_) return Table::cmdSet(req);
  zl::message fields = req;
  zl::cleanSys(fields);
  record_.merge(fields);
  // Drops come after the merge, so a field both set and dropped ends up removed. The list is read
  // from req because the copy has been through cleanSys.
  if (const vector<uint32_t>* drop = req.find(SYS_DROP))
    for (uint32_t tagged : *drop) record_.remove(tagged);
  // This id stands for the record: getObject answers it with record_ when the table has one.
  notifyChange(0xffffffffu);
  logWrite(req, CMD_SET, zl::message(), 0, false);
  return zl::message();
}

zl::message FakeTable::cmdSetObj(const zl::message& req) {
  // Hands the list to checkSet, which has no access to the request. It is cleared afterwards so
  // that no later command drops these fields again.
  drop_ = req.get(SYS_DROP, vector<uint32_t>());
  zl::message r = Table::cmdSetObj(req);
  drop_.clear();
  logWrite(req, CMD_SETOBJ, r, req.get(STD_ID, 0u), true);
  return r;
}

zl::message FakeTable::cmdAddObj(const zl::message& req) {
  zl::message r = Table::cmdAddObj(req);
  // The id is taken from the reply, where the table reports the one it gave the new object.
  logWrite(req, CMD_ADDOBJ, r, r.get(STD_ID, 0u), r.has(STD_ID));
  return r;
}

zl::message FakeTable::cmdRemoveObj(const zl::message& req) {
  zl::message r = Table::cmdRemoveObj(req);
  logWrite(req, CMD_REMOVEOBJ, r, req.get(STD_ID, 0u), true);
  return r;
}

zl::message FakeTable::cmdMoveObj(const zl::message& req) {
  zl::message r = Table::cmdMoveObj(req);
  logWrite(req, CMD_MOVEOBJ, r, req.get(STD_ID, 0u), true);
  return r;
}

void FakeTable::logWrite(const zl::message& req, unsigned cmd, const zl::message& reply, unsigned id, bool hasId) {
  if (!log_ || zl::isError(reply) || isNoReply(reply)) return;
  log_->add(path(), cmd, id, hasId, req);
}

zl::message FakeTable::getObject(unsigned id) {
  if (id == 0xffffffffu && hasRecord_) return record_;
  return Table::getObject(id);
}

zl::message FakeTable::checkSet(Object* obj, Object* old) {
  // Removed before the base check, so that the check judges the object as it will be stored.
  for (uint32_t tagged : drop_) static_cast<GrowObject*>(obj)->fields().remove(tagged);
  return Ruled<Table>::checkSet(obj, old);
}

// Objects made here start without growth; copyObject brings over the source's list and start time.
Object* FakeTable::createObject() { return new GrowObject(vector<Growth>(), startMs_); }

void FakeTable::copyObject(Object* dst, const Object* src) {
  // Copied as stored, not as read: a growing counter keeps its base.
  const GrowObject* s = static_cast<const GrowObject*>(src);
  GrowObject* d = static_cast<GrowObject*>(dst);
  *d = *s;
}

void FakeTable::afterAdd(Object* obj) {
  // A code of 0 turns the notice off.
  if (!objectNotice_) return;
  zl::message m = getObject(obj->id());
  m.set(SYS_CMD, uint32_t(objectNotice_));
  sendNotify(m);
}

void FakeTable::afterSet(Object* obj) { afterAdd(obj); }

void FakeTable::afterRemove(Object* obj) {
  if (!removalNotice_) return;
  zl::message m;
  m.set(STD_ID, obj->id());
  m.set(STD_REMOVED, 1u);
  m.set(SYS_CMD, uint32_t(removalNotice_));
  sendNotify(m);
}

}  // namespace faketable
