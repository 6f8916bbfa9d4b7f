// The shared core of the toolbox tables.
//
// TableBase (zl::TableCore, platform/qmsg/table_core.h): what every table
// and holder does around its objects: the bound store file, undo records and
// the get-all page builder. Change notices are zl::Handler::notifyChange.
//
// Table: an id-keyed table of owned objects, listed in id order (AMap) or in
// a user order (AOmap). It answers CMD_GETOBJ, CMD_SETOBJ, CMD_GETALL,
// CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_MOVEOBJ (ordered tables), CMD_GETCOUNT and
// CMD_STOPGETALL; ids are handed out lowest-free in [idMin, idMax]. Changes
// made by bus commands are checked (check / check*), then stored, announced
// and recorded for undo; changes made by the program (add, changed, remove)
// are stored and announced, never recorded for undo. init() loads the store
// and runs checkRestore on every record; a refused record is dropped from
// memory and stays in the file. init sends nothing.
//
// Get-all paging is stateless: STD_COOKIE is the id of the first object of
// the next page (inclusive), absent on the last page; a cookie naming no
// object is ERR_NOTFOUND. A page holds at most STD_LIMIT objects (1..100,
// else 100) and at most PAGE_BYTES of flattened objects, but always one.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/object.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/store.h"
#include "platform/qmsg/table_core.h"

// The store binding, undo records and paging shared with zl::ASecMap.
typedef zl::TableCore TableBase;

class Table : public TableBase {
 public:
  Table(const char* storePath, unsigned idMin, unsigned idMax, bool ordered);
  ~Table() override;

  // Loads the store and runs the restore checks.
  virtual void init();

  // --- the objects ---
  Object* find(unsigned id) const;
  // Table order: id order, or the user order of an ordered table.
  Object* first() const;
  Object* next(const Object* obj) const;
  unsigned count() const { return unsigned(order_.size()); }
  const vector<Object*>& objects() const { return order_; }
  unsigned idMin() const { return idMin_; }
  unsigned idMax() const { return idMax_; }
  // The lowest free id of the range; false when the range is full.
  bool freeId(unsigned& id) const;

  // --- changes made by the program ---
  // Adds an object under the next free id (before `before` in an ordered
  // table; null = at the end); stores it when `store`; announces it.
  // Returns false (object not taken) when the range is full.
  bool add(Object* obj, bool store = true, Object* before = nullptr);
  // Adds an object under a chosen id; false when the id is taken or out of
  // range (object not taken).
  bool addWithId(Object* obj, unsigned id, bool store = true, Object* before = nullptr);
  // Adds a restored object without storing or announcing it (own init).
  bool addLoaded(Object* obj, unsigned id);
  // Announces a change (and stores the object when `store`).
  void changed(Object* obj, bool store = true);
  // Stores the object at once without announcing it.
  void storeObj(Object* obj);
  // Drops the object's store record and keeps the object.
  void unstoreObj(Object* obj);
  // Removes every stored record of the table (objects stay).
  void clearStore();
  // Takes the object out, deletes its record, announces the removal and
  // destroys it.
  void remove(Object* obj);
  // Ordered tables: moves obj before `before` (null = to the end), stores the
  // order and announces the object.
  void move(Object* obj, Object* before);

  // One get-all page starting at `cookie` (NONE = from the start).
  zl::message getAllPage(unsigned cookie, unsigned limit, unsigned flags);
  // Save form of an object for replies and notices (with its STD_ID).
  zl::message saveObject(const Object* obj, unsigned flags) const;

  // --- call-backs into the service ---
  // A new empty object (default: PlainObject).
  virtual Object* createObject();
  // Copies src into dst (default: dst loads src's store form).
  virtual void copyObject(Object* dst, const Object* src);
  // Each restored record at init; an error drops the object from memory.
  virtual zl::message checkRestore(Object* obj);
  // Every change by a bus command as (before, after): before absent on add,
  // after absent on remove. The default calls the typed checks.
  virtual zl::message check(Object* before, Object* after);
  // Add: the object is loaded and has its id but is not in the table yet.
  virtual zl::message checkAdd(Object* obj);
  // Set: obj already holds the new values; old is a copy of the previous.
  virtual zl::message checkSet(Object* obj, Object* old);
  virtual zl::message checkRemove(Object* obj);
  // Move (ordered tables): obj is already at its new position.
  virtual zl::message checkMove(Object* obj);
  // Events after an accepted bus change.
  virtual void afterAdd(Object* obj);
  virtual void afterSet(Object* obj);
  virtual void afterRemove(Object* obj);

  // --- bus ---
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdStopGetAll(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdMoveObj(const zl::message& req) override;
  zl::message cmdGetCount(const zl::message& req) override;
  // The object saved with flags 5 and its STD_ID; a gone id answers
  // {STD_ID, STD_REMOVED = 1}.
  zl::message getObject(unsigned id) override;
  int getObjectCount() override { return int(count()); }

  // Store record holding the user order of an ordered table.
  static const unsigned ORDER_RECORD = 0xffffffffu;

 protected:
  bool ordered() const { return ordered_; }

 private:
  size_t idIndex(unsigned id) const;        // lower bound in byId_
  size_t orderIndex(const Object* o) const;  // position in order_ (size when absent)
  void link(Object* obj, Object* before);
  void unlink(Object* obj);
  // Puts obj before `before` (null = at the end) in the user order.
  void reposition(Object* obj, Object* before);
  void writeRecord(Object* obj);
  void writeOrder();
  void restoreOrder(const zl::message& rec);

  unsigned idMin_, idMax_;
  bool ordered_;
  vector<Object*> byId_;   // sorted by id
  vector<Object*> order_;  // table order
};
