// zl::ASecMap: a bus table of records with their own identity.
//
// The records (ASecMap::Entry) carry their table link inside themselves (an
// intrusive id tree over the core library's secmap_node), so a record can
// also sit in the program's own intrusive lists and trees, and a record that
// is destroyed leaves its table by itself (silently: no notice, its store
// record stays). The table owns the records still in it when it is
// destroyed.
//
// Ids are handed out by the table: the lowest free id of [idMin, idMax].
//
// Without a store file the table answers CMD_GETOBJ, CMD_GETALL, CMD_GETCOUNT
// and CMD_STOPGETALL from its records, and refuses CMD_ADDOBJ, CMD_SETOBJ and
// CMD_REMOVEOBJ with ERR_NOTIMP "". Bound to a store file it also takes
// add/set/remove from the bus like AMap: checked (check / check*), stored,
// announced ({CMD_NOTIFY, STD_LIST = [record]}; a removal as {STD_ID,
// STD_REMOVED = 1}) and recorded for undo; a refused set is rolled back from a
// copy. Changes made by the program (add, changed, remove) are stored and
// announced, never recorded for undo. init() loads the store and runs
// checkRestore on every record of the range; a refused record is dropped
// from memory and stays in the file. CMD_MOVEOBJ is ERR_NOTIMP.
//
// Get-all is paged as in the other tables (table_core.h): STD_COOKIE = id of
// the first record of the next page, a cookie naming no record is
// ERR_NOTFOUND "". The listing order is id order unless a subclass overrides
// listFirst/listNext; both get the request, so the order may depend on the
// requester. A cookie starts the page at the record with that id, followed
// by listNext from there.
#pragma once

#include "core/sectree.h"
#include "core/string.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/table_core.h"

namespace zl {

class ASecMap;

// The link of a record in its table's id tree (a type of its own, so that
// records may derive from further secmap_node links for the program's trees).
struct SecIdLink : secmap_node {};

class SecEntry : public SecIdLink {
 public:
  SecEntry() {}
  // Leaves the table that holds the record.
  virtual ~SecEntry();
  SecEntry(const SecEntry&) = delete;
  SecEntry& operator=(const SecEntry&) = delete;

  // Text naming the record in undo records ("item", "log rule", ...).
  virtual string name() const { return string("item"); }
  virtual bool isStored() const { return true; }
  virtual bool isUndoable() const { return true; }
  virtual bool isNotified() const { return true; }
  // Writes the record's fields for `flags`; the table adds STD_ID.
  virtual void save(message& msg, unsigned flags) const = 0;
  // Reads the keys present in `msg`; absent keys keep their value.
  virtual void load(const message& msg, unsigned flags) = 0;

  // Id given by the table (0 until the record is in one).
  unsigned id() const { return id_; }
  // The table holding the record, or null.
  ASecMap* table() const { return table_; }

 private:
  friend class ASecMap;
  unsigned id_ = 0;
  ASecMap* table_ = nullptr;
};

// A record that keeps its fields as one message (see loadPlainFields).
class PlainSecEntry : public SecEntry {
 public:
  void save(message& msg, unsigned flags) const override { msg.merge(fields_); }
  void load(const message& msg, unsigned flags) override { loadPlainFields(fields_, msg, flags); }
  message& fields() { return fields_; }
  const message& fields() const { return fields_; }

 private:
  message fields_;
};

class ASecMap : public TableCore {
 public:
  typedef SecEntry Entry;

  // storePath null or "" = no store file. The fourth argument is accepted
  // and has no effect.
  ASecMap(const char* storePath, unsigned idMin, unsigned idMax, bool unused = false);
  ASecMap(const string& storePath, unsigned idMin, unsigned idMax, bool unused = false)
      : ASecMap(storePath.c_str(), idMin, idMax, unused) {}
  // Destroys the records still in the table.
  ~ASecMap() override;

  // Loads the store and runs the restore checks (sends nothing).
  virtual void init();

  // --- the records ---
  Entry* find(unsigned id) const;
  // Id order.
  Entry* first() const;
  Entry* next(const Entry* e) const;
  unsigned count() const { return byId_.size(); }
  unsigned idMin() const { return idMin_; }
  unsigned idMax() const { return idMax_; }
  // The lowest free id of the range; false when the range is full.
  bool freeId(unsigned& id) const;

  // --- changes made by the program ---
  // Adds a record under the next free id; stores it when `store` (and the
  // record is stored); announces it. False (record not taken) when the range
  // is full or the record is in a table already.
  bool add(Entry* e, bool store = true);
  // Adds under a chosen id; false when taken, out of range or in a table.
  bool addWithId(Entry* e, unsigned id, bool store = true);
  // Adds a restored record without storing or announcing it (own init).
  bool addLoaded(Entry* e, unsigned id);
  // Announces a change (and stores the record when `store`).
  void changed(Entry* e, bool store = true);
  // Stores the record at once without announcing it.
  void storeObj(Entry* e);
  // Drops the record's store record and keeps the record.
  void unstoreObj(Entry* e);
  // Removes every stored record of the table (records stay).
  void clearStore();
  // Takes the record out, deletes its store record, announces the removal
  // and destroys it.
  void remove(Entry* e);

  // One get-all page starting at `cookie` (NONE = from the start of the
  // listing order for `req`).
  message getAllPage(unsigned cookie, unsigned limit, unsigned flags,
                     const message& req = message());
  // Listing order of get-all for this request (default: id order).
  virtual Entry* listFirst(const message& req);
  virtual Entry* listNext(const Entry* e, const message& req);

  // --- call-backs into the service ---
  // A new empty record (default: PlainSecEntry).
  virtual Entry* createObject();
  // Copies src into dst (default: dst loads src's store form).
  virtual void copyObject(Entry* dst, const Entry* src);
  // Each restored record at init; an error drops the record from memory.
  virtual message checkRestore(Entry* e);
  // Every change by a bus command as (before, after): before absent on add,
  // after absent on remove. The default calls the typed checks.
  virtual message check(Entry* before, Entry* after);
  // Add: the record is loaded and has its id but is not in the table yet.
  virtual message checkAdd(Entry* e);
  // Set: e already holds the new values; old is a copy of the previous.
  virtual message checkSet(Entry* e, Entry* old);
  virtual message checkRemove(Entry* e);
  // Events after an accepted bus change.
  virtual void afterAdd(Entry* e);
  virtual void afterSet(Entry* e);
  virtual void afterRemove(Entry* e);

  // --- bus ---
  message cmdGetObj(const message& req) override;
  message cmdSetObj(const message& req) override;
  message cmdGetAll(const message& req) override;
  message cmdStopGetAll(const message& req) override;
  message cmdAddObj(const message& req) override;
  message cmdRemoveObj(const message& req) override;
  message cmdMoveObj(const message& req) override;
  message cmdGetCount(const message& req) override;
  // The record saved with flags 5 and its STD_ID; a gone id answers
  // {STD_ID, STD_REMOVED = 1}.
  message getObject(unsigned id) override;
  int getObjectCount() override { return int(count()); }

  // Save form of a record for replies and notices (with its STD_ID).
  message saveObject(const Entry* e, unsigned flags) const;

 private:
  friend class SecEntry;
  struct ById {
    bool operator()(const Entry& a, const Entry& b) const { return a.id_ < b.id_; }
  };
  typedef sectree<Entry, SecIdLink, ById> IdTree;

  // Puts e into the id tree under `id`.
  void link(Entry* e, unsigned id);
  // Takes e out of the id tree (the record's destructor comes here too).
  void unlink(Entry* e);
  void writeRecord(Entry* e);
  // Bus changes need a store file; without one they are ERR_NOTIMP.
  bool changeable() const { return store_.isOpen(); }

  unsigned idMin_, idMax_;
  // Every id in [idMin_, freeHint_) is taken (64 bits: may be idMax_ + 1).
  mutable unsigned long long freeHint_;
  IdTree byId_;
};

}  // namespace zl
