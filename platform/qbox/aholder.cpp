/*
 * Holds one object, keeps it as a single record in the store and answers get and set requests for
 * it. init() fills it from the record or the defaults. cmdSet() loads a request straight into the
 * live object and checks it against a copy of the old state, which then serves either to roll back
 * or to build the undo message.
 */
#include "platform/qbox/aholder.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

AHolder::AHolder(const char* storePath) : TableBase(storePath) {}

AHolder::~AHolder() { delete obj_; }

void AHolder::init() {
  delete obj_;
  obj_ = createObject();
  if (!obj_) return;
  bool stored = store_.has(RECORD);
  obj_->load(stored ? store_.get(RECORD) : getDefaultCfg(), STORE_FLAGS);
  zl::message err = check(nullptr, obj_);
  // Only a refused stored record is replaced; refused defaults stay, as there is nothing further
  // to fall back on.
  if (zl::isError(err) && stored) {
    cerr << "AHolder::init: stored " << obj_->name() << " refused, using the defaults: "
         << zl::getError(err) << endl;
    delete obj_;
    // A new object keeps values of the refused record from showing through the defaults.
    obj_ = createObject();
    obj_->load(getDefaultCfg(), STORE_FLAGS);
    check(nullptr, obj_);
  }
}

void AHolder::writeRecord() {
  if (!obj_ || !store_.isOpen() || !obj_->isStored()) return;
  zl::message rec;
  obj_->save(rec, STORE_FLAGS);
  store_.set(RECORD, rec);
  commitStore();
}

void AHolder::changed(bool store) {
  if (!obj_) return;
  if (store) writeRecord();
  if (obj_->isNotified()) notifyChange();
}

void AHolder::notifyChange(unsigned, bool) {
  if (obj_) TableBase::notifyChange(0xffffffffu);
}

Object* AHolder::createObject() { return new PlainObject(); }

// Copies by way of a message, so dst receives just what src saves under these flags.
void AHolder::copyObject(Object* dst, const Object* src) {
  zl::message m;
  src->save(m, STORE_FLAGS | 0x7fffffffu);
  dst->load(m, STORE_FLAGS | 0x7fffffffu);
}

zl::message AHolder::getDefaultCfg() { return zl::message(); }

zl::message AHolder::check(Object*, Object*) { return zl::message(); }

void AHolder::afterSet(Object*) {}

zl::message AHolder::getObject(unsigned) {
  zl::message m;
  if (obj_) obj_->save(m, SAVE_DEFAULT);
  return m;
}

zl::message AHolder::cmdGet(const zl::message& req) {
  zl::message m;
  if (obj_) obj_->save(m, requestFlags(req));
  return m;
}

zl::message AHolder::cmdSet(const zl::message& req) {
  if (!obj_) return zl::errorMsg(ERR_FAILED, "");
  Object* old = createObject();
  if (!old) return zl::errorMsg(ERR_FAILED, "");
  // Must precede the load, which changes obj_ in place.
  copyObject(old, obj_);
  obj_->load(req, 0);
  zl::message err = check(old, obj_);
  if (zl::isError(err)) {
    copyObject(obj_, old);
    delete old;
    return err;
  }
  writeRecord();
  if (obj_->isNotified()) notifyChange();
  if (obj_->isUndoable()) {
    zl::message undo;
    // The undo is the old state sent back as an ordinary CMD_SET request.
    old->save(undo, STORE_FLAGS);
    undo.set(SYS_CMD, uint32_t(CMD_SET));
    sendUndo(undo, "changed " + obj_->name());
  }
  delete old;
  afterSet(obj_);
  return zl::message();
}
