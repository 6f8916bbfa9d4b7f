/*
 * Supplies what the queue and interface traffic tables have in common, while the derived classes
 * do the sampling, listing and subscribing. Loading restores history and arms the timers, after
 * which the sampler state decides whether an update runs at once or waits out its period. Rule
 * changes set the objects' store flags and start or stop the sampler. Changed objects gather in a
 * dirty list until a flush writes them, and history of departed objects waits in a parked list
 * keyed by string.
 */
#include "services/graphing/traffic.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/graphing/clock.h"
#include "services/graphing/process.h"

namespace graphing {

namespace {

const zl::message_array_id K_STORED_SOURCES(104);
const zl::addr6_id K_SRC_ADDR(1);
const zl::u32_id K_SRC_LEN(2);

}  // namespace

// A request without a sender path never matches. The lengths are compared first, so the loop can
// index both vectors.
bool sentBy(const zl::message& req, const vector<unsigned>& path) {
  const vector<uint32_t>* from = req.find(SYS_FROM);
  if (!from || from->size() != path.size()) return false;
  for (size_t i = 0; i < path.size(); ++i)
    if ((*from)[i] != path[i]) return false;
  return true;
}

// --- TrafficObject ----------------------------------------------------------------

void TrafficObject::save(zl::message& msg, unsigned flags) const {
  if (flags & SAVE_STORE) {
    item.save(msg);
    // The name comes back with the history: a restarted service lists and
    // draws the object before the network service's first listing.
    msg.set(STD_NAME, label);
    // Only queues have sources to keep; an interface record has no such list.
    if (queue_) {
      vector<zl::message>& list = msg.ref(K_STORED_SOURCES);
      for (const Prefix& p : sources) {
        zl::message s;
        s.set(K_SRC_ADDR, p.addr);
        s.set(K_SRC_LEN, p.len);
        list.push_back(s);
      }
    }
    return;
  }
  msg.set(STD_NAME, label);
  msg.set(K_STORE_WALL, uint32_t(item.wallTime));
  msg.set(K_STORE_UP, uint32_t(item.upTime));
}

// Fields the record lacks keep their present values, so a record without a source list leaves the
// sources alone. A source without a length counts as a single address (128), and longer lengths
// are cut to 128.
void TrafficObject::load(const zl::message& msg, unsigned flags) {
  if (!(flags & LOAD_STORE)) return;
  item.load(msg);
  label = msg.get(STD_NAME, label);
  if (const vector<zl::message>* list = msg.find(K_STORED_SOURCES)) {
    sources.clear();
    for (const zl::message& s : *list) {
      Prefix p;
      p.addr = s.get(K_SRC_ADDR, IPAddr6{});
      p.len = s.get(K_SRC_LEN, 128u);
      if (p.len > 128) p.len = 128;
      sources.push_back(p);
    }
  }
}

// --- TrafficTable -----------------------------------------------------------------

TrafficTable::TrafficTable(bool queues, const char* storePath, RuleTable& rules)
    : AMap(storePath, 1, 0xfffffffeu), rules_(rules), queues_(queues) {
  setAutoStore(false);
  updateTimer_.setCallback([this] { update(); });
  listTimer_.setCallback([this] { initialListing(); });
  retryTimer_.setCallback([this] { startUpdates(); });
}

// Parked holders are not in the table, so they are freed here.
TrafficTable::~TrafficTable() {
  for (Parked& p : parked_) delete p.holder;
}

zl::message TrafficTable::cmdSetObj(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message TrafficTable::cmdAddObj(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }
zl::message TrafficTable::cmdRemoveObj(const zl::message&) { return zl::errorMsg(ERR_NOTIMP, ""); }

size_t TrafficTable::hintAt(const string& name) const {
  size_t lo = 0, hi = hints_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (hints_[mid].name < name)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// A hint counts only while its id still leads to an object with that label. Otherwise the walk
// decides: the hint is pointed at the object found, or erased if there is none.
TrafficObject* TrafficTable::findByName(const string& name) const {
  size_t at = hintAt(name);
  const bool hinted = at < hints_.size() && hints_[at].name == name;
  if (hinted) {
    TrafficObject* o = findItem(hints_[at].id);
    if (o && o->label == name) return o;
  }
  TrafficObject* found = nullptr;
  for (Object* o : objects())
    if (item(o)->label == name) {
      found = item(o);
      break;
    }
  if (!found) {
    if (hinted) hints_.erase(hints_.begin() + at);
    return nullptr;
  }
  if (hinted) {
    hints_[at].id = found->id();
    return found;
  }
  // Hints of renamed or removed objects are dropped all at once.
  if (hints_.size() >= 2 * objects().size() + 16) {
    hints_.clear();
    at = 0;
  }
  hints_.insert(hints_.begin() + at, NameHint{name, found->id()});
  return found;
}

bool TrafficTable::anyStored() const {
  for (Object* o : objects())
    if (item(o)->storeFlag) return true;
  return false;
}

void TrafficTable::loadAndArm(unsigned firstUpdateTicks, unsigned listTicks) {
  AMap::init();
  loaded_ = true;
  for (Object* o : objects()) {
    // The newest restored uptime becomes the time of the last update, from which the first wait is
    // judged.
    int32_t up = item(o)->item.upTime;
    if (!haveLast_ || up > lastUpdate_) lastUpdate_ = up;
    haveLast_ = true;
  }
  if (!rules_.enabledCount()) {
    // Nothing is graphed: no history is kept.
    clearStore();
    while (first()) remove(first());
    state_ = 2;
    return;
  }
  updateTimer_.start(firstUpdateTicks);
  listTimer_.start(listTicks);
}

// Does nothing when already running, and tries again after 1000 ticks (10 s) while the table is
// not loaded.
void TrafficTable::startUpdates() {
  if (!loaded_) {
    retryTimer_.start(1000);
    return;
  }
  if (state_ == 1) return;
  subscribe(true);
  int32_t now = uptimeNow();
  cout << tag() << "::startUpdates(thisjiff = " << now << ", lastCircleUpdate = " << lastUpdate_ << ")" << endl;
  // Subtracted in 64 bits so that extreme uptimes cannot overflow.
  int64_t since = int64_t(now) - lastUpdate_;
  bool first = !started_;
  started_ = true;
  state_ = 1;
  process().samplersChanged();
  if (!haveLast_ || since < 1 || since > 299) {
    update();
    return;
  }
  // On a later start with the last update 120 s ago, the timer gets 300 - 120 = 180 s, or 18000
  // ticks. The first start uses the table's fixed wait instead.
  updateTimer_.start(unsigned(first ? firstWait() : 300 - since) * 100);
}

void TrafficTable::stopUpdates() {
  cout << tag() << "::stopUpdates()" << endl;
  subscribe(false);
  updateTimer_.stop();
  // A start still waiting for the load would otherwise undo the stop.
  retryTimer_.stop();
  state_ = 2;
  process().samplersChanged();
}

void TrafficTable::restart() {
  if (!rules_.enabledCount()) return;
  // Stopped first because startUpdates() returns at once in state 1.
  if (state_ == 1) stopUpdates();
  startUpdates();
}

void TrafficTable::rebaseAll(int32_t nowUp, int32_t nowWall) {
  for (Object* o : objects()) item(o)->item.rebase(nowUp, nowWall);
}

void TrafficTable::markChanged(TrafficObject* o) {
  if (o->dirty) return;
  o->dirty = true;
  // The id is queued, not the pointer, as the object may be removed before the flush. The dirty
  // flag keeps it from being queued twice.
  dirty_.push_back(o->id());
}

void TrafficTable::flush() {
  for (unsigned id : dirty_) {
    TrafficObject* o = findItem(id);
    // Skips removed objects, and new ones that took over a queued id without having changed.
    if (!o || !o->dirty) continue;
    o->dirty = false;
    if (o->isStored()) storeObj(o);
  }
  dirty_.clear();
  flushStore();
}

// Negative flags count as 0. A change between 1 and 2 writes nothing, since the object is already
// stored.
void TrafficTable::setFlag(TrafficObject* o, int flag) {
  if (flag < 0) flag = 0;
  if (flag == o->storeFlag) return;
  bool was = o->storeFlag != 0;
  o->storeFlag = flag;
  if (!flag)
    unstoreObj(o);
  else if (!was)
    storeObj(o);
}

// The caller owns the returned holder; null means nothing was parked under the key.
TrafficObject* TrafficTable::unpark(const string& key) {
  for (size_t i = 0; i < parked_.size(); ++i) {
    if (parked_[i].key != key) continue;
    TrafficObject* p = parked_[i].holder;
    parked_.erase(parked_.begin() + i);
    return p;
  }
  return nullptr;
}

bool TrafficTable::isParked(const string& key) const {
  for (const Parked& p : parked_)
    if (p.key == key) return true;
  return false;
}

TrafficObject* TrafficTable::createItem(unsigned id, const string& parkKey, bool* fromPark) {
  TrafficObject* o = static_cast<TrafficObject*>(createObject());
  TrafficObject* p = unpark(parkKey);
  if (p) {
    // History, flag and label move over before the object is added, so the record stored below
    // already contains them.
    p->item.handOver(o->item);
    o->storeFlag = p->storeFlag;
    o->label = p->label;
    delete p;
  }
  if (fromPark) *fromPark = p != nullptr;
  if (!addWithId(o, id, false)) {
    delete o;
    return nullptr;
  }
  if (o->storeFlag) storeObj(o);
  return o;
}

void TrafficTable::cancelPending(TrafficObject* o) {
  if (o->pending != NONE) cancelPost(o->pending);
  o->pending = NONE;
}

// The holder keeps only history, store flag, label and id; a queue's limits and sources are not
// carried over. The object is removed last because the holder is filled from it.
void TrafficTable::park(TrafficObject* o, const string& key) {
  cancelPending(o);
  TrafficObject* p = static_cast<TrafficObject*>(createObject());
  o->item.handOver(p->item);
  p->storeFlag = o->storeFlag;
  p->label = o->label;
  p->setId(o->id());
  // A newer park under the same key replaces the older one.
  delete unpark(key);
  parked_.push_back(Parked{key, p});
  remove(o);
}

void TrafficTable::drop(TrafficObject* o) {
  cancelPending(o);
  remove(o);
}

void TrafficTable::rulesChanged(const RuleObject*, const RuleObject* after) {
  // Flags follow the rules even when the sampler is about to stop, so objects no longer wanted
  // leave the store.
  for (Object* o : objects()) setFlag(item(o), rules_.wanted(o->id()));
  unsigned n = rules_.enabledCount();
  if (!n) {
    if (state_ == 1) stopUpdates();
    return;
  }
  if (state_ != 1) {
    startUpdates();
    return;
  }
  // A removed or disabled rule needs no fresh sample, so only an enabled one triggers an update
  // here.
  if (after && after->enabled()) update();
}

}  // namespace graphing
