// The shared core of the bus tables (zl::ASecMap here, AMap, AOmap and
// AHolder in the toolbox): the bound store file, undo records, the save
// flags and the get-all page builder.
//
// Store: kept in manual mode and in the store's log form (a write appends
// the changed records, so its cost follows the change, not the store's size).
// With automatic store on (the default) the changes of one loop pass are
// written together at its end (commitStore: Store::flushSoon), and before
// any reply the process sends, so a change a reply confirms is on disk; off =
// records stay queued until flushStore, and the store keeps its whole form
// (a program that writes in bulk changes most records each time).
//
// Undo records are one-way messages to the process-wide undo path
// (setUndoPath); with no path set, or a table not registered, they are
// dropped. A record is {SYS_CMD = CMD_UNDO_RECORD, UNDO_COMMAND = the inverse
// command as a nested message (its SYS_TO = this table's path), UNDO_TEXT =
// "<what> <name>"}.
//
// Get-all pages (listPage): at most `limit` objects (1..MAX_LIMIT, else
// MAX_LIMIT) and at most PAGE_BYTES of flattened objects, but always one;
// STD_COOKIE = id of the first object of the next page (inclusive), absent
// on the last page.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/store.h"

// Save flags: bit 0 settings, bit 1 status fields, bit 2 set in replies
// (ordinary reply = 5); SAVE_STORE (bit 31) asks for the store form. Load
// flags: LOAD_STORE (bit 31) = loaded from the store, clear = user add/set.
const unsigned SAVE_DEFAULT = 5;
const unsigned SAVE_STORE = 0x80000000u;
const unsigned LOAD_STORE = 0x80000000u;
// Flags used to write and read the store records.
const unsigned STORE_FLAGS = 0x80000005u;

// Undo record keys.
const unsigned CMD_UNDO_RECORD = 0xfe0017;
const zl::message_id UNDO_COMMAND(0xfe0020);
const zl::string_id UNDO_TEXT(0xfe0021);

namespace zl {

class TableCore : public Handler {
 public:
  enum : unsigned { PAGE_BYTES = 0x4000, MAX_LIMIT = 100, NONE = 0xffffffffu };

  // No store path (null or "") = not stored until setStore.
  explicit TableCore(const char* storePath);
  ~TableCore() override;

  // The store file the records live in (unbound = not stored).
  Store& store() { return store_; }
  // Binds the table to a store file (before init).
  void setStore(const char* path);
  // Automatic store on (default): changes are written at the end of the loop
  // pass or before the next reply (see above). Off: changes stay queued until
  // flushStore; turning it on again writes them at once.
  void setAutoStore(bool on);
  bool flushStore() { return store_.flush(); }

  // Where undo records go ([service, handler]); empty = dropped.
  static void setUndoPath(const vector<unsigned>& path);
  static const vector<unsigned>& undoPath();

 protected:
  // Sends one undo record (no-op without an undo path).
  void sendUndo(const message& inverse, const string& text);
  // Queues the pending store changes for the pass's write when automatic
  // store is on.
  void commitStore();
  // Save flags of a get/get-all request (STD_FLAGS, default 5).
  static unsigned requestFlags(const message& req);

  Store store_;
  bool autoStore_ = true;
};

// A position in a table's listing order, for listPage.
class ListCursor {
 public:
  virtual ~ListCursor() {}
  virtual bool atEnd() const = 0;
  virtual unsigned id() const = 0;
  // The current object saved with the flags (STD_ID included).
  virtual message save(unsigned flags) const = 0;
  virtual void advance() = 0;
};

// One get-all page from the cursor's position.
message listPage(ListCursor& at, unsigned limit, unsigned flags);

// Fields of a plain record: a store load replaces them, a user load merges
// the fields given; system keys and STD_ID are never kept.
void loadPlainFields(message& fields, const message& in, unsigned flags);

}  // namespace zl
