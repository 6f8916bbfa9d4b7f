/*
 * Keeps a sorted list of owned items whose config and state messages change by three routes: user
 * commands, updates queued for a timer, and records restored when a store is bound. On each route
 * the change is put on the item first and the callback judges it; an error reply undoes it. An
 * accepted change from a command or the queue goes to settle, which stores, announces, hides or
 * deletes the item. The callback may remove items itself, so callers look the id up again before
 * touching their pointer. Writes are flushed from a before-sleep hook, or by the user command
 * itself.
 */
#include "platform/qbox/cfgman.h"

#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"

namespace {

// Tagged forms carry the field type as well as the number, so comparing against them also rejects
// a field with the right number but the wrong type.
const uint32_t kName = STD_NAME.tagged();
const uint32_t kComment = STD_COMMENT.tagged();
const uint32_t kDisabled = STD_DISABLED.tagged();

// Binary search for the first element not below x. With {3, 7, 9} and x = 7 the range shrinks from
// [0,3) to [0,1) to the empty range at 1, where v[1] matches. An x above every element leaves lo
// at size(), hence the bound check before the read.
bool inSorted(const vector<uint32_t>& v, uint32_t x) {
  size_t lo = 0, hi = v.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (v[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo < v.size() && v[lo] == x;
}

// Inserts each id at its sorted place and skips those already there, so inSorted can rely on order
// and repeated merges are harmless.
void mergeSorted(vector<uint32_t>& v, const uint32_t* ids, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    uint32_t x = ids[i];
    size_t at = 0;
    while (at < v.size() && v[at] < x) ++at;
    if (at < v.size() && v[at] == x) continue;
    v.insert(v.begin() + at, x);
  }
}

// Change sets are kept sorted and free of duplicates this way; a field changed in both config and
// state is reported once.
void addNumber(vector<unsigned>& set, unsigned n) {
  size_t at = 0;
  while (at < set.size() && set[at] < n) ++at;
  if (at < set.size() && set[at] == n) return;
  set.insert(set.begin() + at, n);
}

zl::message notFound() { return zl::errorMsg(ERR_NOTFOUND, ""); }

// Under a steady stream of changes, deferred writes are this far apart at
// least: each write ends in an fdatasync, which costs the same for one
// change as for many.

}  // namespace

bool CfgItem::inactive() const {
  // The mark is read from the config alone, while the disabled flag goes through get(), where a
  // value in the state overrides the one in the config.
  return config_.get(STD_REMOVED, 0u) != 0 || get(STD_DISABLED, false);
}

CfgMan::CfgMan() : zl::TableCore(nullptr) {}

CfgMan::~CfgMan() {
  // The timer and the hook both capture this, so they have to be gone before the object is.
  if (queueTimer_) zl::getRunner()->removeTimer(queueTimer_);
  if (flushHook_) zl::getRunner()->removeBeforeSleep(flushHook_);
  for (CfgItem* i : items_) delete i;
}

void CfgMan::mergeConfigIds(const uint32_t* tagged, unsigned n) { mergeSorted(configIds_, tagged, n); }
void CfgMan::mergeStateIds(const uint32_t* tagged, unsigned n) { mergeSorted(stateIds_, tagged, n); }
void CfgMan::addWriteOnly(uint32_t tagged) { mergeSorted(writeOnly_, &tagged, 1); }
bool CfgMan::isConfigId(uint32_t tagged) const { return inSorted(configIds_, tagged); }
bool CfgMan::isStateId(uint32_t tagged) const { return inSorted(stateIds_, tagged); }

void CfgMan::setHandler(unsigned n) { zl::getLooper()->addHandler(n, this); }

// --- items --------------------------------------------------------------------

CfgItem* CfgMan::find(unsigned id) const {
  size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (items_[mid]->id_ < id) lo = mid + 1;
    else hi = mid;
  }
  return lo < items_.size() && items_[lo]->id_ == id ? items_[lo] : nullptr;
}

// Finds the lowest unused id by walking the sorted list until an id differs from its expected
// place: with 1, 2, 4 in use the loop stops at 4 and gives 3. It fails only when the ids run
// unbroken up to 0xfffffffe. An id freed by a removal can therefore be handed out again.
bool CfgMan::freeId(unsigned& id) const {
  unsigned want = 1;
  for (CfgItem* i : items_) {
    if (i->id_ != want) break;
    if (want == 0xfffffffeu) return false;
    ++want;
  }
  id = want;
  return true;
}

void CfgMan::insert(CfgItem* item) {
  size_t at = 0;
  while (at < items_.size() && items_[at]->id_ < item->id_) ++at;
  items_.insert(items_.begin() + at, item);
}

// Unlinks and deletes the item, so the caller's pointer is dead afterwards. The store removal and
// the notice happen only for a listed item; one that settle has already hidden, or that was never
// listed, goes silently.
void CfgMan::erase(CfgItem* item) {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == item) {
      items_.erase(items_.begin() + i);
      break;
    }
  if (item->listed_) {
    store_.remove(item->id_);
    storeChanged();
    notifyChange(item->id_, true);
  }
  if (runningItem_ == item) runningItem_ = nullptr;
  delete item;
}

CfgItem* CfgMan::plant(bool, void* object) {
  unsigned id;
  if (!freeId(id)) return nullptr;
  CfgItem* item = new CfgItem();
  item->man_ = this;
  item->id_ = id;
  item->object_ = object;
  // Set before the item enters the list, so removed() holds from the start and listings skip it
  // until an update clears the mark.
  item->config_.set(STD_REMOVED, 1u);
  insert(item);
  return item;
}

// --- changes ------------------------------------------------------------------

void CfgMan::loadUser(zl::message& cfg, const zl::message& in) const {
  for (const zl::field& f : in) {
    uint32_t t = f.tagged();
    if (t == kName || t == kComment || t == kDisabled || isConfigId(t)) cfg.setField(f);
  }
  // Drops run after the sets, so a field that is both given and dropped in one request ends up
  // absent. The same filter applies, so a user can't drop a field outside the config set.
  if (const vector<uint32_t>* drop = in.find(SYS_DROP))
    for (uint32_t t : *drop)
      if (t == kName || t == kComment || t == kDisabled || isConfigId(t)) cfg.remove(t);
}

// Writes only fields whose value differs and records their plain numbers. Sets come first, then
// the message's own SYS_DROP, then the drop argument, so a drop wins over a set. Dropping a field
// that isn't there counts as no change.
void CfgMan::applyFields(zl::message& dst, const zl::message& in, const vector<uint32_t>& drop,
                         vector<unsigned>& changed) {
  for (const zl::field& f : in) {
    // The drop list is an instruction, not data, and must not end up as a field of the item.
    if (f.tagged() == SYS_DROP.tagged()) continue;
    const zl::field* cur = dst.findTagged(f.tagged());
    if (cur && *cur == f) continue;
    dst.setField(f);
    addNumber(changed, f.number());
  }
  if (const vector<uint32_t>* d = in.find(SYS_DROP))
    for (uint32_t t : *d)
      if (dst.remove(t)) addNumber(changed, zl::numberOfTag(t));
  for (uint32_t t : drop)
    if (dst.remove(t)) addNumber(changed, zl::numberOfTag(t));
}

zl::message CfgMan::runCallback(CfgItem* item, const vector<unsigned>& changed) {
  // A callback can issue a command that runs another callback. The outer change set and item are
  // saved here and put back afterwards, so currentChangeSet() and runningItem() describe the
  // innermost callback.
  vector<unsigned> savedSet = static_cast<vector<unsigned>&&>(running_);
  CfgItem* savedItem = runningItem_;
  running_ = changed;
  runningItem_ = item;
  ++depth_;
  zl::message reply;
  if (cb_) {
    vector<unsigned> copy = changed;
    cb_(this, item, copy, reply);
  }
  --depth_;
  running_ = static_cast<vector<unsigned>&&>(savedSet);
  runningItem_ = savedItem;
  return reply;
}

// Final step of an accepted change. A marked item without an object is deleted, so the caller must
// not use the item after this call; a marked item with an object is only hidden, and a later
// update erases it once the object is detached. Otherwise the item is listed, stored if its config
// changed or it is newly listed, and announced.
void CfgMan::settle(CfgItem* item, bool configChanged) {
  if (item->removed()) {
    if (!item->object_) {
      erase(item);
      return;
    }
    // Hidden until the program lets go of it.
    if (item->listed_) {
      item->listed_ = false;
      store_.remove(item->id_);
      storeChanged();
      notifyChange(item->id_, true);
    }
    return;
  }
  bool first = !item->listed_;
  // Must come before notifyChange: getObject answers an unlisted item with the removed form, so
  // the notice would otherwise report a removal.
  item->listed_ = true;
  if ((configChanged || first) && !item->unstored_) {
    // The record is the config without the mark: take the mark out for the
    // write instead of copying a config that may be big.
    const uint32_t* mark = item->config_.find(STD_REMOVED);
    uint32_t markValue = mark ? *mark : 0;
    if (mark) item->config_.remove(STD_REMOVED);
    store_.set(item->id_, item->config_);
    if (mark) item->config_.set(STD_REMOVED, markValue);
    storeChanged();
  }
  notifyChange(item->id_);
}

void CfgMan::scheduleUpdate(unsigned itemId, const zl::message& config, const zl::message& state,
                            const vector<uint32_t>& drop, const zl::message&) {
  Update u;
  u.id = itemId;
  u.config = config;
  u.state = state;
  u.drop = drop;
  queue_.push_back(static_cast<Update&&>(u));
  armQueue();
}

void CfgMan::scheduleUpdate(unsigned itemId, zl::message&& config, const zl::message& state,
                            const vector<uint32_t>& drop, const zl::message&) {
  Update u;
  u.id = itemId;
  u.config = static_cast<zl::message&&>(config);
  u.state = state;
  u.drop = drop;
  queue_.push_back(static_cast<Update&&>(u));
  armQueue();
}

void CfgMan::armQueue() {
  // One timer serves all updates queued before it fires.
  if (queueTimer_) return;
  queueTimer_ = zl::getRunner()->addTimer(0, [this] {
    // Cleared before draining so that an update scheduled by a callback can arm a new timer.
    queueTimer_ = 0;
    drainQueue();
  });
}

void CfgMan::drainQueue() {
  // Updates queued while these run wait for the next pass.
  vector<Update> work = static_cast<vector<Update>&&>(queue_);
  queue_.clear();
  for (Update& u : work) {
    CfgItem* item = find(u.id);
    // The update names its item by id, not by pointer; if the item has gone since it was queued,
    // the update is dropped.
    if (!item) continue;
    bool dropsMark = false;
    for (uint32_t t : u.drop)
      if (t == REMOVED_TAG) dropsMark = true;
    if (dropsMark && item->removed() && !item->object_) {
      // The program hands the removal back: the item goes.
      erase(item);
      continue;
    }
    // Both messages are saved because the fields are applied before the callback can refuse them.
    zl::message oldCfg = item->config_;
    zl::message oldState = item->state_;
    vector<unsigned> changedCfg, changedState;
    vector<uint32_t> cfgDrop = u.drop;
    if (dropsMark && item->removed()) {
      // An item that still has its object keeps its mark.
      cfgDrop.clear();
      for (uint32_t t : u.drop)
        if (t != REMOVED_TAG) cfgDrop.push_back(t);
    }
    applyFields(item->config_, u.config, cfgDrop, changedCfg);
    applyFields(item->state_, u.state, u.drop, changedState);
    // Even an update without effect is a chance to erase a marked item whose object has been
    // detached meanwhile.
    if (changedCfg.empty() && changedState.empty()) {
      if (item->removed() && !item->object_) erase(item);
      continue;
    }
    vector<unsigned> changed = changedCfg;
    for (unsigned n : changedState) addNumber(changed, n);
    zl::message reply = runCallback(item, changed);
    if (!find(u.id)) continue;  // the callback's own work removed it
    if (zl::isError(reply)) {
      cerr << "CfgMan::update: item " << u.id << " refused: " << zl::getError(reply) << endl;
      item->config_ = static_cast<zl::message&&>(oldCfg);
      item->state_ = static_cast<zl::message&&>(oldState);
      if (item->removed() && !item->object_) erase(item);
      continue;
    }
    settle(item, !changedCfg.empty());
  }
  if (!queue_.empty()) armQueue();
}

// Applies fields to the state at once, without a notice of its own. The address test covers a
// caller that passes currentChangeSet() itself, whose numbers are then already in running_.
void CfgMan::directUpdateState(CfgItem* item, const zl::message& fields, vector<unsigned>& changeSet) {
  vector<uint32_t> none;
  vector<unsigned> changed;
  applyFields(item->state_, fields, none, changed);
  for (unsigned n : changed) addNumber(changeSet, n);
  if (&changeSet != &running_)
    for (unsigned n : changed) addNumber(running_, n);
}

// --- store --------------------------------------------------------------------

// Changes reach the file once per pass of the loop: the before-sleep hook
// appends whatever the pass changed, so a burst of updates handled in one
// pass shares one fdatasync, and nothing the program has acted on (a frame
// to a peer, a notice) waits longer than that pass to be in the file (its
// fdatasync may be grouped over several passes when the program set a sync
// delay on the store). A user command writes and syncs before its reply goes
// out, so what a reply confirms is on disk even if the process dies right
// after it.
void CfgMan::storeChanged() {
  // A callback may issue a user command inside another one. Each wrapper lowers userCmd_ before
  // calling flushNow, so the inner call still sees a nonzero count and returns, and the outermost
  // command writes everything.
  if (userCmd_) return;  // the command writes before replying
  flushDue_ = true;
  if (flushHook_) return;
  flushHook_ = zl::getRunner()->addBeforeSleep([this] {
    if (flushDue_) flushNow(true);
  });
}

void CfgMan::flushNow(bool grouped) {
  if (userCmd_) return;
  flushDue_ = false;
  if (!autoStore_) return;
  if (grouped)
    store_.flushGrouped();
  else
    store_.flush();
}

void CfgMan::cmdShutdown() { flushNow(); }

void CfgMan::setStore(const char* path, bool) {
  // In the log form (as every table): a change appends its records.
  TableCore::setStore(path);
  vector<unsigned> ids = store_.ids();
  for (unsigned id : ids) {
    // Ids 0 and 0xffffffff are not items here, and an id already in the list keeps its live item
    // instead of being loaded over.
    if (id == 0 || id == 0xffffffffu || find(id)) continue;
    CfgItem* item = new CfgItem();
    item->man_ = this;
    item->id_ = id;
    item->config_ = store_.get(id);
    item->config_.remove(STD_REMOVED);
    insert(item);
    vector<unsigned> all;
    for (const zl::field& f : item->config_) addNumber(all, f.number());
    zl::message reply = runCallback(item, all);
    if (!find(id)) continue;
    if (zl::isError(reply)) {
      cerr << "CfgMan::setStore: record " << id << " refused: " << zl::getError(reply) << endl;
      // Unlinked by hand because erase is the path that can delete the store record.
      for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i] == item) items_.erase(items_.begin() + i);
      delete item;  // the record stays in the file
      continue;
    }
    // Set directly instead of through settle, so restoring neither rewrites the record nor sends a
    // notice.
    item->listed_ = !item->removed();
  }
}

// --- views --------------------------------------------------------------------

zl::message CfgMan::view(const CfgItem* item) const {
  zl::message m;
  for (const zl::field& f : item->config_) {
    uint32_t t = f.tagged();
    if (t == STD_REMOVED.tagged() || inSorted(writeOnly_, t)) continue;
    m.setField(f);
  }
  // State fields are copied second so that they replace config fields with the same id, and STD_ID
  // is set last so that no stored field can override the real id.
  for (const zl::field& f : item->state_)
    if (!inSorted(writeOnly_, f.tagged())) m.setField(f);
  m.set(STD_ID, item->id_);
  return m;
}

// Answers an unknown or unlisted id with the removed form, where cmdGetObj returns an error.
zl::message CfgMan::getObject(unsigned id) {
  CfgItem* item = find(id);
  if (item && item->listed_) return view(item);
  zl::message m;
  m.set(STD_ID, id);
  m.set(STD_REMOVED, 1u);
  return m;
}

void CfgMan::notifyChange(unsigned id, bool removed) {
  // Items can be big (a config and a state of tens of KiB): a change nobody
  // listens to costs no copy of them.
  bool wanted = false;
  for (const zl::Subscription& s : subscriptions())
    if (s.code == CMD_NOTIFY) wanted = true;
  if (!wanted) return;
  zl::message obj;
  if (removed) {
    obj.set(STD_ID, uint32_t(id));
    obj.set(STD_REMOVED, 1u);
  } else {
    obj = getObject(id);
  }
  zl::message n;
  n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  n.append(STD_LIST, static_cast<zl::message&&>(obj));
  sendNotify(n);
}

int CfgMan::getObjectCount() {
  int n = 0;
  for (CfgItem* i : items_)
    if (i->listed_) ++n;
  return n;
}

namespace {

class ItemCursor : public zl::ListCursor {
 public:
  // Skipping at construction puts the cursor on a showable item or at the end, so atEnd() and id()
  // hold before the first advance().
  ItemCursor(const CfgMan& m, size_t at) : m_(m), at_(at) { skip(); }
  bool atEnd() const override { return at_ >= m_.items().size(); }
  unsigned id() const override { return m_.items()[at_]->id(); }
  zl::message save(unsigned) const override { return m_.view(m_.items()[at_]); }
  void advance() override {
    ++at_;
    skip();
  }

 private:
  void skip() {
    while (at_ < m_.items().size() && m_.items()[at_]->removed()) ++at_;
  }
  const CfgMan& m_;
  size_t at_;
};

}  // namespace

// --- bus ----------------------------------------------------------------------

zl::message CfgMan::cmdGetObj(const zl::message& req) {
  CfgItem* item = find(req.get(STD_ID, 0xffffffffu));
  if (!item || !item->listed_) return notFound();
  return view(item);
}

zl::message CfgMan::cmdGetAll(const zl::message& req) {
  size_t at = 0;
  unsigned cookie = req.get(STD_COOKIE, 0xffffffffu);
  // The cookie is the id to start from, and 0xffffffff means the beginning. If that item has been
  // deleted the listing fails with not found; if it is only marked removed, the cursor moves on to
  // the next one.
  if (cookie != 0xffffffffu) {
    while (at < items_.size() && items_[at]->id_ != cookie) ++at;
    if (at == items_.size()) return notFound();
  }
  ItemCursor cur(*this, at);
  return zl::listPage(cur, req.get(STD_LIMIT, 0u), SAVE_DEFAULT);
}

zl::message CfgMan::cmdStopGetAll(const zl::message&) { return zl::message(); }

zl::message CfgMan::cmdGetCount(const zl::message&) {
  zl::message m;
  m.set(STD_COUNT, uint32_t(getObjectCount()));
  return m;
}

zl::message CfgMan::cmdAddObj(const zl::message& req) {
  ++userCmd_;
  zl::message r = userAddObj(req);
  --userCmd_;
  flushNow();
  return r;
}

zl::message CfgMan::userAddObj(const zl::message& req) {
  unsigned id;
  if (!freeId(id)) return zl::errorMsg(ERR_FAILED, "no free id");
  CfgItem* item = new CfgItem();
  item->man_ = this;
  item->id_ = id;
  loadUser(item->config_, req);
  // Inserted before the callback so that find(id) works inside it; listed_ stays false until
  // settle, so a refused add leaves the store untouched.
  insert(item);
  vector<unsigned> all;
  for (const zl::field& f : item->config_) addNumber(all, f.number());
  zl::message reply = runCallback(item, all);
  if (!find(id)) return zl::errorMsg(ERR_FAILED, "");
  if (zl::isError(reply)) {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == item) items_.erase(items_.begin() + i);
    delete item;
    return reply;
  }
  settle(item, true);
  zl::message r;
  r.set(STD_ID, id);
  return r;
}

zl::message CfgMan::cmdSetObj(const zl::message& req) {
  ++userCmd_;
  zl::message r = userSetObj(req);
  --userCmd_;
  flushNow();
  return r;
}

zl::message CfgMan::userSetObj(const zl::message& req) {
  unsigned id = req.get(STD_ID, 0xffffffffu);
  CfgItem* item = find(id);
  if (!item || !item->listed_) return notFound();
  zl::message old = item->config_;
  zl::message next = old;
  loadUser(next, req);
  vector<unsigned> changed;
  vector<uint32_t> none;
  // The changed numbers are worked out on a copy. applyFields reports what next adds or alters but
  // can't see what it lacks, so the loop below adds those: if a request sets the name and drops
  // the comment, the first pass reports the name and the second the comment.
  zl::message probe = old;
  applyFields(probe, next, none, changed);
  for (const zl::field& f : old)
    if (!next.findTagged(f.tagged())) addNumber(changed, f.number());
  item->config_ = next;
  // Runs even when nothing changed, with an empty set, unlike a scheduled update.
  zl::message reply = runCallback(item, changed);
  if (!find(id)) return zl::message();
  if (zl::isError(reply)) {
    item->config_ = static_cast<zl::message&&>(old);
    return reply;
  }
  // A successful user set takes the item up for good, so the settle call below writes its record.
  item->unstored_ = false;
  settle(item, true);
  return zl::message();
}

zl::message CfgMan::cmdRemoveObj(const zl::message& req) {
  ++userCmd_;
  zl::message r = userRemoveObj(req);
  --userCmd_;
  flushNow();
  return r;
}

zl::message CfgMan::userRemoveObj(const zl::message& req) {
  unsigned id = req.get(STD_ID, 0xffffffffu);
  CfgItem* item = find(id);
  if (!item || !item->listed_) return notFound();
  zl::message old = item->config_;
  // Only the mark is set here; settle deletes the item if the callback has detached its object,
  // and hides it otherwise.
  item->config_.set(STD_REMOVED, 1u);
  vector<unsigned> changed;
  changed.push_back(STD_REMOVED.num);
  zl::message reply = runCallback(item, changed);
  if (!find(id)) return zl::message();
  if (zl::isError(reply)) {
    item->config_ = static_cast<zl::message&&>(old);
    return reply;
  }
  settle(item, true);
  return zl::message();
}
