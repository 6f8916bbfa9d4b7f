/*
 * Turns the records of both tables into messages and back, and makes sure that a ConfBox record's
 * DataBox records exist. Both checkRestore and a successful checkAdd go through ensureBoxes, which
 * creates what is absent in data_ and writes the resulting ids back into the record. ConfBox only
 * refers to the DataBox it is given, so that table must outlive it.
 */
#include "services/graphing/boxes.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"

namespace graphing {

namespace {

const zl::u32_id K_F1(1), K_F2(2), K_F3(3);
const zl::u32_array_id K_BOXES(4);
const uint32_t ANY_F2 = 4, ANY_F1 = 0xffffffffu;

}  // namespace

void DataBoxObject::save(zl::message& msg, unsigned flags) const {
  if (flags & SAVE_STORE) return;  // kept in memory only
  msg.set(STD_NAME, label);
  for (unsigned i = 0; i < 4; ++i) msg.set(zl::u32_array_id(1 + i), arrays[i]);
}

void DataBoxObject::load(const zl::message& msg, unsigned flags) {
  if (flags & LOAD_STORE) return;
  label = msg.get(STD_NAME, label);
  // An absent key leaves its array as it was, since the present value is passed as the default.
  for (unsigned i = 0; i < 4; ++i) arrays[i] = msg.get(zl::u32_array_id(1 + i), arrays[i]);
}

DataBox::DataBox() : AMap("/zelu/store/graphing/store/dat") {}

void DataBox::init() {
  cout << "DataBox::init()" << endl;
  AMap::init();
}

void ConfBoxObject::save(zl::message& msg, unsigned) const {
  msg.set(STD_NAME, label);
  msg.set(K_F1, f1);
  msg.set(K_F2, f2);
  msg.set(K_F3, f3);
  msg.set(K_BOXES, boxes);
}

void ConfBoxObject::load(const zl::message& msg, unsigned) {
  label = msg.get(STD_NAME, label);
  f1 = msg.get(K_F1, f1);
  f2 = msg.get(K_F2, f2);
  f3 = msg.get(K_F3, f3);
  boxes = msg.get(K_BOXES, boxes);
}

ConfBox::ConfBox(DataBox& data) : AMap("/zelu/store/graphing/conf/boxes"), data_(data) {}

void ConfBox::init() {
  cout << "ConfBox::init()" << endl;
  AMap::init();
}

void ConfBox::ensureBoxes(ConfBoxObject* c) {
  for (uint32_t& id : c->boxes) {
    if (id != 0xffffffffu && data_.find(id)) continue;
    DataBoxObject* d = new DataBoxObject();
    bool ok = id == 0xffffffffu ? data_.add(d) : data_.addWithId(d, id);
    // On success the table owns the new record; on failure it is still ours to delete, and the
    // listed id stays unchanged.
    if (!ok) {
      delete d;
      continue;
    }
    id = d->id();
  }
}

zl::message ConfBox::checkRestore(Object* obj) {
  ensureBoxes(static_cast<ConfBoxObject*>(obj));
  return zl::message();
}

zl::message ConfBox::checkAdd(Object* obj) {
  ConfBoxObject* n = static_cast<ConfBoxObject*>(obj);
  for (Object* o : objects()) {
    ConfBoxObject* c = static_cast<ConfBoxObject*>(o);
    // Only the new record's wildcards are looked at. A new record with the initial values f1 = -1
    // and f2 = 0 therefore clashes with any existing one whose f2 is 0.
    bool f2Match = n->f2 == ANY_F2 || c->f2 == n->f2;
    bool f1Match = n->f1 == ANY_F1 || c->f1 == n->f1;
    if (f2Match && f1Match) return zl::errorMsg(ERR_EXISTS, "");
  }
  ensureBoxes(n);
  return zl::message();
}

zl::message ConfBox::checkRemove(Object*) { return zl::errorMsg(ERR_NOTIMP, ""); }

}  // namespace graphing
