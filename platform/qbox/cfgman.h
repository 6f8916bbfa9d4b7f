// CfgMan: the toolbox's configuration manager. One manager is one bus table
// of items; each item has a config message (kept in the store file, set by
// users and by the program), a state message (published by the program, never
// stored) and one attached program object.
//
// Fields: the program merges tagged ids (type in bits 27-31, see message.h)
// into two sorted sets: config ids and state ids. Besides them every item has
// the standard config fields STD_NAME, STD_COMMENT, STD_DISABLED and the
// removal mark STD_REMOVED (u32). A user add or set takes only config fields
// of the right type (and drops the config fields its SYS_DROP lists); anything
// else in the request is ignored. A get shows config and state merged (state
// wins), without the write-only fields and without STD_REMOVED.
//
// Change callback: cb(manager, item, changed, reply) runs for every change of
// an item: a user add, set or remove, each applied scheduled update, and each
// restored record when the store is bound. `changed` holds the plain
// (untagged) numbers of the fields whose value changed, sorted. The callback
// refuses a user change by storing zl::errorMsg(...) in `reply`; the change is
// then rolled back and the error is the command's reply. A refused scheduled
// update is rolled back too and printed on stderr.
//
// Inactive item: STD_REMOVED nonzero or STD_DISABLED true.
//
// Removal: an item whose STD_REMOVED is nonzero and that has no attached
// object after its callback (or after an update that drops the mark) is taken
// out: its store record is deleted and {STD_ID, STD_REMOVED = 1} announced.
// A user remove sets the mark and runs the callback; the callback detaches the
// item's object (or refuses). A planted item carries the mark until the
// program's config update with STD_REMOVED = 0; until then it is neither
// listed nor stored.
//
// Updates: scheduleUpdate queues (item id, config fields, state fields, drop
// set); the queue is applied from a zero-delay timer of the loop, one update
// at a time in order, each followed by the callback when something changed.
// An update that changes nothing runs no callback. Fields to drop: SYS_DROP
// (0xff0014, u32 array of tagged ids) inside the config or the state message,
// or the drop set (dropped from both). directUpdateState changes the state of
// the item whose callback is running at once and adds the changed numbers to
// the running change set; the notice goes out after the callback.
//
// Store writes: the changes of one pass of the loop are written together,
// from the loop's before-sleep hook, as one whole-file save (temp file,
// fsync, rename), or one appended batch in the store's log form. While changes
// keep coming, a write waits until three times the previous write's duration,
// and 20 ms at least, have passed since it (a timer writes it if the loop goes
// quiet), so a stream of changes shares its writes. A user add, set or
// remove writes before its reply, so a confirmed change survives the process
// being killed right after it. The exit path (cmdShutdown) and the destructor
// write what is pending.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/list.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/table_core.h"

class CfgMan;

class CfgItem {
 public:
  unsigned id() const { return id_; }
  CfgMan* manager() const { return man_; }
  const zl::message& config() const { return config_; }
  const zl::message& state() const { return state_; }

  // The field from the state, else from the config, else null.
  template <unsigned T>
  const zl::value_t<T>* find(zl::typed_id<T> f) const {
    const zl::value_t<T>* v = state_.find(f);
    return v ? v : config_.find(f);
  }
  template <unsigned T>
  zl::value_t<T> get(zl::typed_id<T> f, const zl::value_t<T>& dflt = zl::value_t<T>()) const {
    const zl::value_t<T>* v = find(f);
    return v ? *v : dflt;
  }
  template <unsigned T>
  bool has(zl::typed_id<T> f) const {
    return state_.has(f) || config_.has(f);
  }

  // STD_REMOVED nonzero or STD_DISABLED true.
  bool inactive() const;
  bool removed() const { return config_.get(STD_REMOVED, 0u) != 0; }

  // The program object attached to the item (null = none).
  void* object() const { return object_; }
  void attach(void* obj) { object_ = obj; }
  void detach() { object_ = nullptr; }
  // True while the item's record is kept out of the store (see
  // CfgMan::keepUnstored).
  bool unstored() const { return unstored_; }

 private:
  friend class CfgMan;
  CfgMan* man_ = nullptr;
  unsigned id_ = 0;
  zl::message config_;
  zl::message state_;
  void* object_ = nullptr;
  bool listed_ = false;  // announced and stored (false while planted)
  bool unstored_ = false;  // listed but not written until a user sets it
};

class CfgMan : public zl::TableCore {
 public:
  typedef function<void(CfgMan*, CfgItem*, const vector<unsigned>&, zl::message&)> ChangeCb;

  // The tagged id of the removal mark, for drop sets.
  static const uint32_t REMOVED_TAG = 0x08fe0013u;

  CfgMan();
  ~CfgMan() override;

  // Work queued for the loop by the application-support library's users; the
  // object is defined there (libqutil), once per process.
  static list<function<void()>> taskQueue;

  void setChangeCallback(ChangeCb cb) { cb_ = static_cast<ChangeCb&&>(cb); }
  // Merges tagged ids into the config or state set (duplicates collapse).
  void mergeConfigIds(const uint32_t* tagged, unsigned n);
  void mergeStateIds(const uint32_t* tagged, unsigned n);
  // A config field kept and stored but never shown (get, get-all, notices).
  void addWriteOnly(uint32_t tagged);
  bool isConfigId(uint32_t tagged) const;
  bool isStateId(uint32_t tagged) const;

  // Registers the manager as handler n of the process's looper.
  void setHandler(unsigned n);
  // Binds the store file and restores its items (each runs the callback;
  // a refused record stays in the file and is not loaded).
  void setStore(const char* path, bool unused);

  // --- items ---
  CfgItem* find(unsigned id) const;
  // Every item in id order, planted and removed ones included.
  const vector<CfgItem*>& items() const { return items_; }

  // A new item for a program object (carries STD_REMOVED = 1 until a config
  // update sets it to 0).
  CfgItem* plant(bool unused, void* object);
  // Keeps a planted item's record out of the store file until a user sets
  // the item (items the program makes on its own for outside parties, which
  // should not outlive the process unless someone takes them up).
  void keepUnstored(CfgItem* item) { item->unstored_ = true; }

  void scheduleUpdate(unsigned itemId, const zl::message& config, const zl::message& state,
                      const vector<uint32_t>& drop, const zl::message& unused);
  // The same, taking over a config message the caller has no more use for.
  void scheduleUpdate(unsigned itemId, zl::message&& config, const zl::message& state,
                      const vector<uint32_t>& drop, const zl::message& unused);
  void directUpdateState(CfgItem* item, const zl::message& fields, vector<unsigned>& changeSet);
  // The change set of the callback that is running (empty outside one).
  vector<unsigned>& currentChangeSet() { return running_; }
  // The item whose callback is running (null outside one).
  CfgItem* runningItem() const { return runningItem_; }
  // True while scheduled updates wait.
  bool updatesPending() const { return !queue_.empty(); }

  // The get form of an item (config and state merged, hidden fields left out).
  zl::message view(const CfgItem* item) const;

  // --- bus ---
  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdStopGetAll(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdGetCount(const zl::message& req) override;
  zl::message getObject(unsigned id) override;
  // Builds the notice only when something subscribed to it.
  void notifyChange(unsigned id, bool removed = false) override;
  int getObjectCount() override;
  // Writes pending store changes on the way out.
  void cmdShutdown() override;
  // Writes pending store changes now (a no-op inside a user command, which
  // writes before its reply); `grouped` leaves their sync to the store's
  // grouped syncs (zl::Store::flushGrouped).
  void flushNow(bool grouped = false);

 private:
  struct Update {
    unsigned id;
    zl::message config;
    zl::message state;
    vector<uint32_t> drop;
  };

  bool freeId(unsigned& id) const;
  void insert(CfgItem* item);
  void erase(CfgItem* item);
  // Copies the config fields of `in` the user may set into `cfg`.
  void loadUser(zl::message& cfg, const zl::message& in) const;
  // Applies fields and drops; adds changed numbers to `changed`.
  static void applyFields(zl::message& dst, const zl::message& in, const vector<uint32_t>& drop,
                          vector<unsigned>& changed);
  // Runs the callback; returns its reply.
  zl::message runCallback(CfgItem* item, const vector<unsigned>& changed);
  // After a change: store, announce, or take a removed item out.
  void settle(CfgItem* item, bool configChanged);
  void armQueue();
  void drainQueue();
  // A record changed: written before the reply inside a user command, else
  // from the loop's before-sleep hook.
  void storeChanged();
  zl::message userAddObj(const zl::message& req);
  zl::message userSetObj(const zl::message& req);
  zl::message userRemoveObj(const zl::message& req);

  ChangeCb cb_;
  vector<uint32_t> configIds_;  // sorted tagged ids
  vector<uint32_t> stateIds_;
  vector<uint32_t> writeOnly_;
  vector<CfgItem*> items_;  // sorted by id
  vector<Update> queue_;
  unsigned queueTimer_ = 0;
  vector<unsigned> running_;
  CfgItem* runningItem_ = nullptr;
  unsigned depth_ = 0;
  unsigned userCmd_ = 0;    // user commands running
  unsigned flushHook_ = 0;  // before-sleep hook (0 = not added yet)
  bool flushDue_ = false;
};

// Tagged-id helpers for the field sets and drop lists.
namespace cfg {
template <unsigned T>
constexpr uint32_t tag(zl::typed_id<T> f) {
  return f.tagged();
}
}  // namespace cfg
