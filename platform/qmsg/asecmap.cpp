#include "platform/qmsg/asecmap.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace zl {

namespace {

message notFound() { return errorMsg(ERR_NOTFOUND, ""); }

// A key-only record for id searches.
struct IdProbe : SecEntry {
  void save(message&, unsigned) const override {}
  void load(const message&, unsigned) override {}
};

}  // namespace

SecEntry::~SecEntry() {
  if (table_) table_->unlink(this);
}

ASecMap::ASecMap(const char* storePath, unsigned idMin, unsigned idMax, bool)
    : TableCore(storePath), idMin_(idMin), idMax_(idMax), freeHint_(idMin) {}

ASecMap::~ASecMap() {
  while (Entry* e = first()) delete e;  // each one unlinks itself
}

// --- records ------------------------------------------------------------------

ASecMap::Entry* ASecMap::find(unsigned id) const {
  IdProbe probe;
  probe.id_ = id;
  return byId_.find(probe);
}

ASecMap::Entry* ASecMap::first() const { return byId_.empty() ? nullptr : &*byId_.begin(); }

ASecMap::Entry* ASecMap::next(const Entry* e) const {
  if (!e || e->table_ != this) return nullptr;
  IdTree::iterator it(IdTree::link_of(e));
  ++it;
  return it == byId_.end() ? nullptr : &*it;
}

bool ASecMap::freeId(unsigned& id) const {
  if (idMin_ > idMax_) return false;
  unsigned long long want = freeHint_ < idMin_ ? idMin_ : freeHint_;
  if (want <= idMax_) {
    IdProbe probe;
    probe.id_ = unsigned(want);
    for (IdTree::iterator it = byId_.lower_bound(probe); it != byId_.end() && it->id_ == want; ++it)
      ++want;
  }
  freeHint_ = want;
  if (want > idMax_) return false;
  id = unsigned(want);
  return true;
}

void ASecMap::link(Entry* e, unsigned id) {
  e->id_ = id;
  e->table_ = this;
  byId_.insert_unique(e);
}

void ASecMap::unlink(Entry* e) {
  if (e->table_ != this) return;
  byId_.erase(e);
  e->table_ = nullptr;
  if (e->id_ < freeHint_) freeHint_ = e->id_;
}

void ASecMap::writeRecord(Entry* e) {
  if (!store_.isOpen() || !e->isStored()) return;
  message rec;
  e->save(rec, STORE_FLAGS);
  store_.set(e->id_, rec);
}

void ASecMap::init() {
  vector<unsigned> ids = store_.ids();
  for (unsigned id : ids) {
    if (id < idMin_ || id > idMax_ || find(id)) continue;
    Entry* e = createObject();
    if (!e) continue;
    e->load(store_.get(id), STORE_FLAGS);
    e->id_ = id;
    message err = checkRestore(e);
    if (isError(err)) {
      delete e;  // the record stays in the file
      continue;
    }
    link(e, id);
  }
}

// --- program-side changes -------------------------------------------------------

bool ASecMap::add(Entry* e, bool store) {
  unsigned id;
  if (!e || e->table_ || !freeId(id)) return false;
  return addWithId(e, id, store);
}

bool ASecMap::addWithId(Entry* e, unsigned id, bool store) {
  if (!e || e->table_ || id < idMin_ || id > idMax_ || find(id)) return false;
  link(e, id);
  if (store) {
    writeRecord(e);
    commitStore();
  }
  if (e->isNotified()) notifyChange(id);
  return true;
}

bool ASecMap::addLoaded(Entry* e, unsigned id) {
  if (!e || e->table_ || id < idMin_ || id > idMax_ || find(id)) return false;
  link(e, id);
  return true;
}

void ASecMap::changed(Entry* e, bool store) {
  if (!e || e->table_ != this) return;
  if (store) {
    writeRecord(e);
    commitStore();
  }
  if (e->isNotified()) notifyChange(e->id_);
}

void ASecMap::storeObj(Entry* e) {
  if (!e || e->table_ != this) return;
  writeRecord(e);
  commitStore();
}

void ASecMap::unstoreObj(Entry* e) {
  if (!e) return;
  store_.remove(e->id_);
  commitStore();
}

void ASecMap::clearStore() {
  store_.clear();
  commitStore();
}

void ASecMap::remove(Entry* e) {
  if (!e || e->table_ != this) return;
  unsigned id = e->id_;
  unlink(e);
  store_.remove(id);
  commitStore();
  if (e->isNotified()) notifyChange(id, true);
  delete e;
}

// --- call-back defaults -----------------------------------------------------------

ASecMap::Entry* ASecMap::createObject() { return new PlainSecEntry(); }

void ASecMap::copyObject(Entry* dst, const Entry* src) {
  message m;
  src->save(m, STORE_FLAGS | 0x7fffffffu);
  dst->load(m, STORE_FLAGS | 0x7fffffffu);
}

message ASecMap::checkRestore(Entry*) { return message(); }

message ASecMap::check(Entry* before, Entry* after) {
  if (!before) return checkAdd(after);
  if (!after) return checkRemove(before);
  return checkSet(after, before);
}

message ASecMap::checkAdd(Entry*) { return message(); }
message ASecMap::checkSet(Entry*, Entry*) { return message(); }
message ASecMap::checkRemove(Entry*) { return message(); }
void ASecMap::afterAdd(Entry*) {}
void ASecMap::afterSet(Entry*) {}
void ASecMap::afterRemove(Entry*) {}

ASecMap::Entry* ASecMap::listFirst(const message&) { return first(); }

ASecMap::Entry* ASecMap::listNext(const Entry* e, const message&) { return next(e); }

// --- bus ------------------------------------------------------------------------

message ASecMap::saveObject(const Entry* e, unsigned flags) const {
  message m;
  e->save(m, flags);
  m.set(STD_ID, e->id_);
  return m;
}

message ASecMap::getObject(unsigned id) {
  if (Entry* e = find(id)) return saveObject(e, SAVE_DEFAULT);
  message m;
  m.set(STD_ID, id);
  m.set(STD_REMOVED, 1u);
  return m;
}

message ASecMap::cmdGetObj(const message& req) {
  Entry* e = find(req.get(STD_ID, uint32_t(NONE)));
  if (!e) return notFound();
  return saveObject(e, requestFlags(req));
}

namespace {

// Walks the listing order of one request.
class SecCursor : public ListCursor {
 public:
  SecCursor(ASecMap& t, ASecMap::Entry* at, const message& req) : t_(t), at_(at), req_(req) {}
  bool atEnd() const override { return !at_; }
  unsigned id() const override { return at_->id(); }
  message save(unsigned flags) const override { return t_.saveObject(at_, flags); }
  void advance() override { at_ = t_.listNext(at_, req_); }

 private:
  ASecMap& t_;
  ASecMap::Entry* at_;
  const message& req_;
};

}  // namespace

message ASecMap::getAllPage(unsigned cookie, unsigned limit, unsigned flags, const message& req) {
  Entry* start;
  if (cookie != NONE) {
    if (!(start = find(cookie))) return notFound();
  } else {
    start = listFirst(req);
  }
  SecCursor cur(*this, start, req);
  return listPage(cur, limit, flags);
}

message ASecMap::cmdGetAll(const message& req) {
  return getAllPage(req.get(STD_COOKIE, uint32_t(NONE)), req.get(STD_LIMIT, 0u), requestFlags(req),
                    req);
}

message ASecMap::cmdStopGetAll(const message&) { return message(); }

message ASecMap::cmdGetCount(const message&) {
  message m;
  m.set(STD_COUNT, count());
  return m;
}

message ASecMap::cmdMoveObj(const message&) { return errorMsg(ERR_NOTIMP, ""); }

message ASecMap::cmdAddObj(const message& req) {
  if (!changeable()) return errorMsg(ERR_NOTIMP, "");
  unsigned id;
  if (!freeId(id)) return errorMsg(ERR_FAILED, "no free id");
  Entry* e = createObject();
  if (!e) return errorMsg(ERR_FAILED, "");
  e->load(req, 0);
  e->id_ = id;
  message err = check(nullptr, e);
  if (isError(err)) {
    delete e;
    return err;
  }
  link(e, id);
  writeRecord(e);
  commitStore();
  if (e->isNotified()) notifyChange(id);
  if (e->isUndoable()) {
    message undo;
    undo.set(SYS_CMD, uint32_t(CMD_REMOVEOBJ));
    undo.set(STD_ID, id);
    sendUndo(undo, "added " + e->name());
  }
  afterAdd(e);
  message reply;
  reply.set(STD_ID, id);
  return reply;
}

message ASecMap::cmdSetObj(const message& req) {
  if (!changeable()) return errorMsg(ERR_NOTIMP, "");
  Entry* e = find(req.get(STD_ID, uint32_t(NONE)));
  if (!e) return notFound();
  Entry* old = createObject();
  if (!old) return errorMsg(ERR_FAILED, "");
  copyObject(old, e);
  old->id_ = e->id_;
  e->load(req, 0);
  message err = check(old, e);
  if (isError(err)) {
    copyObject(e, old);
    delete old;
    return err;
  }
  writeRecord(e);
  commitStore();
  if (e->isNotified()) notifyChange(e->id_);
  if (e->isUndoable()) {
    message undo;
    old->save(undo, STORE_FLAGS);
    undo.set(SYS_CMD, uint32_t(CMD_SETOBJ));
    undo.set(STD_ID, e->id_);
    sendUndo(undo, "changed " + e->name());
  }
  delete old;
  afterSet(e);
  return message();
}

message ASecMap::cmdRemoveObj(const message& req) {
  if (!changeable()) return errorMsg(ERR_NOTIMP, "");
  Entry* e = find(req.get(STD_ID, uint32_t(NONE)));
  if (!e) return notFound();
  message err = check(e, nullptr);
  if (isError(err)) return err;
  unsigned id = e->id_;
  unlink(e);
  store_.remove(id);
  commitStore();
  if (e->isNotified()) notifyChange(id, true);
  if (e->isUndoable()) {
    message undo;
    e->save(undo, STORE_FLAGS);
    undo.set(SYS_CMD, uint32_t(CMD_ADDOBJ));
    sendUndo(undo, "removed " + e->name());
  }
  afterRemove(e);
  delete e;
  return message();
}

}  // namespace zl
