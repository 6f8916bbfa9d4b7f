// zl::Store: a file of records keyed by u32 id, each record a zl::message.
//
// File layout (all integers little-endian):
//   header  : "ZLST" magic, u32 format version (1)
//   records : { u32 id, u32 length, <length> bytes of the flattened message }
// Records are written in ascending id order; an id appears once.
//
// Saving is atomic: the whole content goes to "<file>.tmp" in the same
// directory, which is fsync'd and renamed over the file; the directory is
// fsync'd afterwards. A writer killed at any point leaves either the old or the
// new file. Missing directories are created on the first save.
//
// A file that fails validation on load (bad magic, a record running past the
// end, a record that does not unflatten) keeps the valid records before the
// damage; a line goes to cerr, damaged() turns true and the damaged file is kept
// beside the store (hard link made before the first save replaces it) as
// "<file>.bad", or "<file>.bad.1", "<file>.bad.2", ... when earlier damaged
// copies are there (at most ten copies), so nothing is lost silently.
//
// With automatic save on (the default) every set/remove writes the file at
// once; with it off the changes stay in memory until flush() (or close()),
// or until the end of the loop pass after flushSoon(): then every change of
// that pass goes into one write, made by the loop's before-sleep hook, or
// earlier by flushPending(), which the bus calls before it sends a reply, so
// what a reply confirms is on disk, and by the loop's exit path. Opening a
// store first writes what another store of the process still holds for the
// same file.
//
// Log form (setLog(true), format version 2): a save appends only the records
// changed since the last one, so a big store with a few changes is not
// rewritten whole. Layout after the header, all one or more batches:
//   batch   : { u32 length of its entries, u32 CRC-32C of the entries,
//               u32 CRC-32C of these two words, entries }
//   entries : { u32 id, u32 length (0xffffffff = record removed),
//               <length> bytes of the flattened message }
// Later entries of an id replace earlier ones. A save is one batch, taken
// whole or not at all: it is appended and fdatasync'd, and the bytes before
// it are never touched, so a writer killed mid-append leaves every earlier
// save intact. On load, a last batch that is cut short, that reaches the
// end of the file with a wrong checksum, or zeros to the end of the file are
// an unfinished save: dropped (a line on cerr, not a load error) without
// counting as damage. Any other bad batch is
// damage, as above. The file is written whole (one batch; temp file, fsync,
// rename) when it is not the log this store last wrote or loaded (so a
// version 1 file is migrated, and an unfinished batch cleared away), after a
// failed append, and when replaced entries would make up over half of it.
// Both versions load in either mode.
//
// Grouped syncs (setSyncDelay, log form): flushGrouped() appends the pending
// batch at once, so a process killed afterwards loses none of it, but leaves
// its fdatasync to a timer of the loop `ticks` later, which syncs every store
// waiting then: a stream of changes shares one fdatasync instead of paying
// one per loop pass. flush(), close(), flushPending() (and so every bus reply
// and the loop's exit path) still return only once the file is synced. A
// store that follows another (setSyncAfter) is never on disk ahead of it:
// while the other has changes not yet synced, this store's changes stay in
// memory, and the timer writes them once the other is synced; a program
// whose records of progress must not outrun the data they count keeps them
// in such a store.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace zl {

class LaterCall;

class Store {
 public:
  Store();
  // Binds to the fixed path (mapped through zl::rootPath) and loads it.
  explicit Store(const char* path);
  explicit Store(const string& path);
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Binds to a fixed path and loads its records; an unbound store keeps its
  // records in memory only. Returns false when the file was damaged.
  bool open(const char* path);
  // Writes pending changes and unbinds; the records are dropped.
  void close();
  bool isOpen() const { return bound_; }
  // The fixed path given to open ("" when unbound).
  const string& path() const { return path_; }
  // True when the last load found a damaged file.
  bool damaged() const { return damaged_; }

  // Record `id`, or an empty message when there is none.
  message get(unsigned id) const;
  bool has(unsigned id) const;
  // Replaces record `id`. False when the save failed (the record is kept
  // in memory and written with the next save).
  bool set(unsigned id, const message& msg);
  // Removes record `id`; removing an absent record is harmless.
  bool remove(unsigned id);
  // Removes every record.
  bool clear();

  bool empty() const { return recs_.empty(); }
  size_t size() const { return recs_.size(); }
  // Record ids in ascending order.
  vector<unsigned> ids() const;
  // Smallest id >= `from`; false when none.
  bool nextId(unsigned from, unsigned& id) const;

  // Saves in the log form from now on (see above).
  void setLog(bool on) { log_ = on; }
  bool log() const { return log_; }
  void setAutoSave(bool on) { autoSave_ = on; }
  bool autoSave() const { return autoSave_; }
  bool dirty() const { return dirty_; }
  // Writes the file when changes are pending, and syncs what an earlier
  // flushGrouped() left unsynced (first the store this one follows). False
  // when a save or sync failed.
  bool flush();
  // Fdatasync of appends grouped over `ticks` hundredths of a second (0, the
  // default: every save syncs before it returns). See above.
  void setSyncDelay(unsigned ticks) { syncDelay_ = ticks; }
  unsigned syncDelay() const { return syncDelay_; }
  // This store's changes reach the file only once `first` has synced its own
  // (null: follows none). `first` must outlive this store.
  void setSyncAfter(Store* first) { after_ = first; }
  // Writes the pending changes with their sync grouped (see above); the
  // same as flush() without a sync delay.
  bool flushGrouped();
  // True when nothing is pending: no change in memory, none unsynced.
  bool synced() const { return !dirty_ && !unsynced_; }
  // Writes the pending changes at the end of this loop pass (see above).
  void flushSoon();
  // Writes every store waiting for its flushSoon write. False when one failed.
  static bool flushPending();
  // Number of times the file was written since the store was created.
  unsigned saveCount() const { return saves_; }

 private:
  struct Rec {
    unsigned id;
    vector<unsigned char> data;  // flattened message
  };

  size_t lowerBound(unsigned id) const;
  bool load();
  bool loadLog(const unsigned char* p, size_t n, const char*& why, size_t& off);
  bool save(bool sync = true);
  bool saveWhole();
  // Appends the changed records (fdatasync'd when `sync`, else left to the
  // group); false when the file must be written whole.
  bool append(bool sync);
  // Fdatasyncs what appends left unsynced; false when that failed.
  bool syncNow();
  void closeFd();
  // Joins the stores the group's call syncs; requests the call.
  void enlistGroup();
  void dropGroup();
  static void groupFire();
  static LaterCall& groupLater();
  bool writeRecords(int fd) const;
  bool writeLog(int fd) const;
  size_t logBytes() const;
  bool changed(unsigned id);
  void dropSoon();
  bool keepDamaged();
  static constexpr unsigned kMaxBad = 10;

  string path_;
  string real_;
  vector<Rec> recs_;
  bool bound_ = false;
  bool autoSave_ = true;
  bool dirty_ = false;
  bool damaged_ = false;
  bool keepBad_ = false;  // link the damaged file aside before the next save
  unsigned saves_ = 0;
  bool log_ = false;
  bool logOnDisk_ = false;     // the file is the log as this store knows it
  size_t fileBytes_ = 0;       // its length then
  vector<unsigned> changed_;   // ids set or removed since the last save
  size_t liveBytes_ = 0;       // log entry bytes of the records (8 + data each)
  bool soon_ = false;          // waiting in the flushSoon list
  unsigned syncDelay_ = 0;     // ticks an append's fdatasync may wait
  Store* after_ = nullptr;     // never on disk ahead of this store
  int fd_ = -1;                // open for appends not yet synced
  bool unsynced_ = false;      // appended, not yet fdatasync'd
  bool grouped_ = false;       // waiting in the group's list
};

}  // namespace zl
