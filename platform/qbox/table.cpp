/*
 * Keeps a table's objects in two vectors of the same pointers, byId_ for binary search by id and
 * order_ for listing, and keeps the store, notices and undo records in step with them. A bus
 * command finds or creates its object and runs the check; only an accepted change is written,
 * committed, notified and sent as an inverse command for undo. Program calls such as add and
 * remove share the link, write and notify steps but skip checks and undo. Objects enter and leave
 * through link and unlink, while a move changes order_ alone.
 */
#include "platform/qbox/table.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace {

const zl::u32_array_id kOrderIds(1);  // ids of the order record, in user order

zl::message notFound() { return zl::errorMsg(ERR_NOTFOUND, ""); }

}  // namespace

Table::Table(const char* storePath, unsigned idMin, unsigned idMax, bool ordered)
    : TableBase(storePath), idMin_(idMin), idMax_(idMax), ordered_(ordered) {
  // The order record's id is never handed out.
  if (ordered_ && idMax_ == ORDER_RECORD) idMax_ = ORDER_RECORD - 1;
}

Table::~Table() {
  // The table owns its objects. order_ holds each of them once, so deleting through it is enough
  // and byId_ must not be walked as well.
  for (Object* o : order_) delete o;
}

// --- lookup and order ---------------------------------------------------------

size_t Table::idIndex(unsigned id) const {
  // Halves [lo, hi) until it closes on the first id not below the one asked for. With ids 2, 5, 9
  // an id of 6 gives 2 and an id of 10 gives 3, the size, so callers test the range before they
  // read.
  size_t lo = 0, hi = byId_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (byId_[mid]->id() < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

size_t Table::orderIndex(const Object* o) const {
  // Without a user order both vectors are equal, so the binary search in byId_ also gives the list
  // position; an ordered table has to scan. Pointers are compared, not ids, so another object with
  // the same id counts as absent.
  if (!ordered_) {
    size_t i = idIndex(o->id());
    return i < byId_.size() && byId_[i] == o ? i : order_.size();
  }
  for (size_t i = 0; i < order_.size(); ++i)
    if (order_[i] == o) return i;
  return order_.size();
}

Object* Table::find(unsigned id) const {
  size_t i = idIndex(id);
  return i < byId_.size() && byId_[i]->id() == id ? byId_[i] : nullptr;
}

Object* Table::first() const { return order_.empty() ? nullptr : order_[0]; }

Object* Table::next(const Object* obj) const {
  size_t i = orderIndex(obj);
  // An object that is not in the table has i equal to the size, so i + 1 is past the end and the
  // answer is null, as for the last object.
  return i + 1 < order_.size() ? order_[i + 1] : nullptr;
}

bool Table::freeId(unsigned& id) const {
  if (idMin_ > idMax_) return false;
  unsigned want = idMin_;
  // Ids are sorted, so the first one that differs from want marks a gap: with idMin_ 1 and ids 1,
  // 2, 4 the loop stops at 4 and the result is 3.
  for (size_t i = idIndex(idMin_); i < byId_.size() && byId_[i]->id() <= idMax_; ++i) {
    if (byId_[i]->id() != want) break;
    // Tested before the increment, so want never passes idMax_ or wraps to 0.
    if (want == idMax_) return false;
    ++want;
  }
  id = want;
  return true;
}

// Needs the id to be set already and not in use, because the id fixes the place in byId_.
void Table::link(Object* obj, Object* before) {
  size_t i = idIndex(obj->id());
  // At the end (the usual place) push_back doubles the block; insert grows
  // it to the exact size, which costs a copy of the whole list per object.
  if (i == byId_.size())
    byId_.push_back(obj);
  else
    byId_.insert(byId_.begin() + i, obj);
  // An id-ordered table lists in byId_ order: both vectors stay equal.
  size_t at = !ordered_ ? i : before ? orderIndex(before) : order_.size();
  if (at == order_.size())
    order_.push_back(obj);
  else
    order_.insert(order_.begin() + at, obj);
}

void Table::unlink(Object* obj) {
  // The position in order_ is taken while byId_ is still complete, since an id-ordered table looks
  // it up there.
  size_t j = orderIndex(obj);
  if (j < order_.size()) order_.erase(order_.begin() + j);
  size_t i = idIndex(obj->id());
  if (i < byId_.size() && byId_[i] == obj) byId_.erase(byId_.begin() + i);
}

void Table::reposition(Object* obj, Object* before) {
  size_t from = orderIndex(obj);
  if (from < order_.size()) order_.erase(order_.begin() + from);
  // The index of `before` is looked up after the erase, which may have shifted it. Moving A before
  // D in A B C D leaves B C D, finds D at 2 and gives B C A D.
  order_.insert(order_.begin() + (before ? orderIndex(before) : order_.size()), obj);
}

// --- store --------------------------------------------------------------------

void Table::writeRecord(Object* obj) {
  if (!store_.isOpen() || !obj->isStored()) return;
  zl::message rec;
  obj->save(rec, STORE_FLAGS);
  store_.set(obj->id(), rec);
}

void Table::writeOrder() {
  if (!ordered_ || !store_.isOpen()) return;
  zl::message rec;
  vector<uint32_t>& ids = rec.ref(kOrderIds);
  // Objects that are not stored are left out, as a later init has no record to load under their
  // ids.
  for (Object* o : order_)
    if (o->isStored()) ids.push_back(o->id());
  store_.set(ORDER_RECORD, rec);
}

void Table::restoreOrder(const zl::message& rec) {
  const vector<uint32_t>* ids = rec.find(kOrderIds);
  if (!ids) return;
  vector<Object*> sorted;
  // Ids without an object and repeated ids are skipped. With objects 1, 2, 3, 4 and a record of 3,
  // 9, 1, 3 this loop gives 3, 1 and the next one appends 2, 4.
  for (uint32_t id : *ids) {
    Object* o = find(id);
    if (!o) continue;
    size_t i = 0;
    while (i < sorted.size() && sorted[i] != o) ++i;
    if (i == sorted.size()) sorted.push_back(o);
  }
  // Objects the order record does not name keep their id order at the end.
  for (Object* o : order_) {
    size_t i = 0;
    while (i < sorted.size() && sorted[i] != o) ++i;
    if (i == sorted.size()) sorted.push_back(o);
  }
  order_ = static_cast<vector<Object*>&&>(sorted);
}

void Table::init() {
  vector<unsigned> ids = store_.ids();
  for (unsigned id : ids) {
    if (ordered_ && id == ORDER_RECORD) continue;
    // Ids already in the table are skipped, so an object added before init is kept and its record
    // is not loaded over it.
    if (id < idMin_ || id > idMax_ || find(id)) continue;
    Object* obj = createObject();
    if (!obj) continue;
    obj->load(store_.get(id), STORE_FLAGS);
    // Set before checkRestore, so the check sees the id together with the loaded fields.
    obj->setId(id);
    zl::message err = checkRestore(obj);
    if (zl::isError(err)) {
      delete obj;  // the record stays in the file
      continue;
    }
    link(obj, nullptr);
  }
  // Runs after the loop, because restoreOrder can only place objects that find already returns.
  if (ordered_) restoreOrder(store_.get(ORDER_RECORD));
}

// --- program-side changes -----------------------------------------------------

bool Table::add(Object* obj, bool store, Object* before) {
  unsigned id;
  if (!freeId(id)) return false;
  return addWithId(obj, id, store, before);
}

bool Table::addWithId(Object* obj, unsigned id, bool store, Object* before) {
  // Both refusals come before setId and link, so on false the object is unchanged and still
  // belongs to the caller.
  if (id < idMin_ || id > idMax_ || find(id)) return false;
  if (ordered_ && id == ORDER_RECORD) return false;
  obj->setId(id);
  link(obj, before && before != obj ? before : nullptr);
  // Without `store` the order record is not rewritten either, so a new position lasts only in
  // memory until the next writeOrder.
  if (store) {
    writeRecord(obj);
    writeOrder();
    commitStore();
  }
  if (obj->isNotified()) notifyChange(id);
  return true;
}

bool Table::addLoaded(Object* obj, unsigned id) {
  if (id < idMin_ || id > idMax_ || find(id)) return false;
  obj->setId(id);
  link(obj, nullptr);
  return true;
}

void Table::changed(Object* obj, bool store) {
  if (store) {
    // A change of fields does not move the object, so the order record is left alone.
    writeRecord(obj);
    commitStore();
  }
  if (obj->isNotified()) notifyChange(obj->id());
}

void Table::storeObj(Object* obj) {
  writeRecord(obj);
  writeOrder();
  commitStore();
}

void Table::unstoreObj(Object* obj) {
  // The order record may go on naming this id; restoreOrder skips ids that have no object.
  store_.remove(obj->id());
  commitStore();
}

void Table::clearStore() {
  store_.clear();
  commitStore();
}

void Table::remove(Object* obj) {
  if (!find(obj->id())) return;
  // Unlinking comes before writeOrder, so the new order record no longer names the id. The delete
  // is last because id and isNotified are still read below.
  unlink(obj);
  store_.remove(obj->id());
  writeOrder();
  commitStore();
  if (obj->isNotified()) notifyChange(obj->id(), true);
  delete obj;
}

void Table::move(Object* obj, Object* before) {
  // An object must not be moved before itself: reposition takes it out first, would then not find
  // it as `before`, and would put it at the end.
  if (!ordered_ || !find(obj->id()) || before == obj) return;
  if (before && !find(before->id())) return;
  reposition(obj, before);
  writeOrder();
  commitStore();
  if (obj->isNotified()) notifyChange(obj->id());
}

// --- call-back defaults ---------------------------------------------------------

Object* Table::createObject() { return new PlainObject(); }

void Table::copyObject(Object* dst, const Object* src) {
  zl::message m;
  src->save(m, STORE_FLAGS | 0x7fffffffu);
  dst->load(m, STORE_FLAGS | 0x7fffffffu);
  // The id lives in the table's part of the object and not in the saved fields, so it is copied
  // separately.
  dst->setId(src->id());
}

zl::message Table::checkRestore(Object*) { return zl::message(); }

zl::message Table::check(Object* before, Object* after) {
  if (!before) return checkAdd(after);
  if (!after) return checkRemove(before);
  // checkSet takes the new object first, so the arguments change places. An override of check that
  // does not call this default bypasses the three typed checks; cmdMoveObj calls checkMove
  // directly.
  return checkSet(after, before);
}

zl::message Table::checkAdd(Object*) { return zl::message(); }
zl::message Table::checkSet(Object*, Object*) { return zl::message(); }
zl::message Table::checkRemove(Object*) { return zl::message(); }
zl::message Table::checkMove(Object*) { return zl::message(); }
void Table::afterAdd(Object*) {}
void Table::afterSet(Object*) {}
void Table::afterRemove(Object*) {}

// --- bus ----------------------------------------------------------------------

zl::message Table::saveObject(const Object* obj, unsigned flags) const {
  zl::message m;
  obj->save(m, flags);
  // Set after save, so the table's id wins over a STD_ID the object may have written.
  m.set(STD_ID, obj->id());
  return m;
}

zl::message Table::getObject(unsigned id) {
  Object* obj = find(id);
  if (obj) return saveObject(obj, SAVE_DEFAULT);
  zl::message m;
  m.set(STD_ID, id);
  m.set(STD_REMOVED, 1u);
  return m;
}

zl::message Table::cmdGetObj(const zl::message& req) {
  Object* obj = find(req.get(STD_ID, uint32_t(NONE)));
  if (!obj) return notFound();
  return saveObject(obj, requestFlags(req));
}

namespace {

// Walks the table order from one position.
class OrderCursor : public zl::ListCursor {
 public:
  // Keeps a reference to the order, so the table must not change while the cursor is in use;
  // getAllPage builds one for each call.
  OrderCursor(const Table& t, const vector<Object*>& order, size_t at)
      : table_(t), order_(order), at_(at) {}
  bool atEnd() const override { return at_ >= order_.size(); }
  // id and save index without a test, so they may be called only while atEnd is false.
  unsigned id() const override { return order_[at_]->id(); }
  zl::message save(unsigned flags) const override { return table_.saveObject(order_[at_], flags); }
  void advance() override { ++at_; }

 private:
  const Table& table_;
  const vector<Object*>& order_;
  size_t at_;
};

}  // namespace

zl::message Table::getAllPage(unsigned cookie, unsigned limit, unsigned flags) {
  size_t at = 0;
  if (cookie != NONE) {
    Object* start = find(cookie);
    if (!start) return notFound();
    // The cookie is an id and not an index, so the page still starts at the same object when
    // objects before it come or go.
    at = orderIndex(start);
  }
  OrderCursor cur(*this, order_, at);
  return zl::listPage(cur, limit, flags);
}

zl::message Table::cmdGetAll(const zl::message& req) {
  return getAllPage(req.get(STD_COOKIE, uint32_t(NONE)), req.get(STD_LIMIT, 0u),
                    requestFlags(req));
}

// Each page request carries its own start, so there is nothing to end here.
zl::message Table::cmdStopGetAll(const zl::message&) { return zl::message(); }

zl::message Table::cmdGetCount(const zl::message&) {
  zl::message m;
  m.set(STD_COUNT, count());
  return m;
}

zl::message Table::cmdAddObj(const zl::message& req) {
  Object* before = nullptr;
  if (ordered_) {
    unsigned next = req.get(STD_NEXTID, uint32_t(NONE));
    // The target is looked up before an object is created, so this refusal has nothing to free.
    if (next != NONE && !(before = find(next))) return notFound();
  }
  unsigned id;
  if (!freeId(id)) return zl::errorMsg(ERR_FAILED, "no free id");
  Object* obj = createObject();
  if (!obj) return zl::errorMsg(ERR_FAILED, "");
  obj->load(req, 0);
  obj->setId(id);
  // The object is not linked yet, so a refusal only has to delete it and the id stays free.
  zl::message err = check(nullptr, obj);
  if (zl::isError(err)) {
    delete obj;
    return err;
  }
  link(obj, before);
  writeRecord(obj);
  writeOrder();
  commitStore();
  if (obj->isNotified()) notifyChange(id);
  if (obj->isUndoable()) {
    zl::message undo;
    undo.set(SYS_CMD, uint32_t(CMD_REMOVEOBJ));
    undo.set(STD_ID, id);
    sendUndo(undo, "added " + obj->name());
  }
  afterAdd(obj);
  zl::message reply;
  reply.set(STD_ID, id);
  return reply;
}

zl::message Table::cmdSetObj(const zl::message& req) {
  Object* obj = find(req.get(STD_ID, uint32_t(NONE)));
  if (!obj) return notFound();
  // The request is loaded straight into the live object, so its address stays the same and the
  // check sees given and kept fields together. `old` holds the earlier values for the check and
  // the undo record.
  Object* old = createObject();
  if (!old) return zl::errorMsg(ERR_FAILED, "");
  copyObject(old, obj);
  obj->load(req, 0);
  zl::message err = check(old, obj);
  if (zl::isError(err)) {
    copyObject(obj, old);
    delete old;
    return err;
  }
  writeRecord(obj);
  commitStore();
  if (obj->isNotified()) notifyChange(obj->id());
  if (obj->isUndoable()) {
    zl::message undo;
    old->save(undo, STORE_FLAGS);
    // The command and the id are set after save, so no saved field can take their place.
    undo.set(SYS_CMD, uint32_t(CMD_SETOBJ));
    undo.set(STD_ID, obj->id());
    sendUndo(undo, "changed " + obj->name());
  }
  delete old;
  afterSet(obj);
  return zl::message();
}

zl::message Table::cmdRemoveObj(const zl::message& req) {
  Object* obj = find(req.get(STD_ID, uint32_t(NONE)));
  if (!obj) return notFound();
  // Runs while the object is still linked, so a refusal leaves the table as it was.
  zl::message err = check(obj, nullptr);
  if (zl::isError(err)) return err;
  unlink(obj);
  store_.remove(obj->id());
  writeOrder();
  commitStore();
  if (obj->isNotified()) notifyChange(obj->id(), true);
  if (obj->isUndoable()) {
    zl::message undo;
    obj->save(undo, STORE_FLAGS);
    undo.set(SYS_CMD, uint32_t(CMD_ADDOBJ));
    sendUndo(undo, "removed " + obj->name());
  }
  // The object is out of the table but still alive for this event and for the undo text above,
  // hence the late delete.
  afterRemove(obj);
  delete obj;
  return zl::message();
}

zl::message Table::cmdMoveObj(const zl::message& req) {
  if (!ordered_) return zl::errorMsg(ERR_NOTIMP, "");
  Object* obj = find(req.get(STD_ID, uint32_t(NONE)));
  if (!obj) return notFound();
  unsigned nextId = req.get(STD_NEXTID, uint32_t(NONE));
  Object* before = nullptr;
  if (nextId != NONE && !(before = find(nextId))) return notFound();
  // Stops here for the same reason as in move.
  if (before == obj) return zl::message();
  // Taken before the move, as it is the way back for both a refusal and undo. Moving 1 before 3 in
  // 1, 2, 3 gives 2, 1, 3 with oldNext 2, and moving 1 before 2 restores the order. Null means the
  // object was last.
  Object* oldNext = next(obj);
  reposition(obj, before);
  zl::message err = checkMove(obj);
  if (zl::isError(err)) {
    reposition(obj, oldNext);
    return err;
  }
  writeOrder();
  commitStore();
  if (obj->isNotified()) notifyChange(obj->id());
  if (obj->isUndoable()) {
    zl::message undo;
    undo.set(SYS_CMD, uint32_t(CMD_MOVEOBJ));
    undo.set(STD_ID, obj->id());
    undo.set(STD_NEXTID, oldNext ? oldNext->id() : uint32_t(NONE));
    sendUndo(undo, "moved " + obj->name());
  }
  return zl::message();
}
