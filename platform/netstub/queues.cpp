// The queue table [20,9]: tc shaping classes, or a memory table.
#include "platform/netstub/queues.h"

#include "platform/netstub/links.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace netstub {

namespace {

const zl::string_id Q_NAME(2);
const zl::u64_id Q_OUT(200), Q_IN(300);

// Tells whether a class belongs to one of the listed queueing disciplines; readByKey leaves out
// the others.
bool shaping(const string& kind) {
  static const char* const kinds[] = {"htb", "hfsc", "drr", "qfq", "ets", "cbq", "prio"};
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

zl::message refused() { return zl::errorMsg(ERR_DENIED, "the queues are the kernel's traffic-control classes"); }

}  // namespace

QueueTable::QueueTable(Rtnl& requests, const LinkTable& links) : rtnl_(requests), links_(links) {}

// Builds one message per shaping class, keyed by the interface index in the high 32 bits and the
// tc handle in the low ones. Index 3 with handle 0x00010010 gives key 0x0000000300010010 and a
// name ending in "/1:10". A link whose dump fails is passed over.
void QueueTable::readByKey(map<uint64_t, zl::message>& out) {
  out.clear();
  for (const Object* o : links_.objects()) {
    unsigned index = o->id();
    // Stopping here, and not just skipping, relies on the links coming in ascending id order.
    if (index >= LinkTable::FIXTURE_MIN) break;
    vector<TcClass> classes;
    if (!rtnl_.dumpClasses(index, classes)) continue;
    string dev = static_cast<const PlainObject*>(o)->fields().get(zl::string_id(0x10005), string());
    for (const TcClass& c : classes) {
      if (!shaping(c.kind)) continue;
      uint64_t key = uint64_t(index) << 32 | c.handle;
      auto it = ids_.find(key);
      // The id is remembered under the key, so later dumps give the same class the same id.
      unsigned id = it != ids_.end() ? it->second : (ids_[key] = nextId_++);
      zl::message m;
      m.set(STD_ID, id);
      string name = dev;
      zl::appendf(name, "/%x:%x", c.handle >> 16, c.handle & 0xffff);
      m.set(Q_NAME, name);
      m.set(STD_DYNAMIC, false);
      m.set(Q_OUT, c.bytes);
      m.set(Q_IN, uint64_t(0));
      out[key] = m;
    }
  }
}

// False means that no shaping class was found, and the commands then fall back to MemoryTable.
// Going through byId turns key order into id order, which the paging in cmdGetAll depends on.
bool QueueTable::readClasses(vector<zl::message>& out) {
  out.clear();
  map<uint64_t, zl::message> byKey;
  readByKey(byKey);
  map<unsigned, zl::message> byId;
  for (auto& e : byKey) byId[e.second.get(STD_ID, 0u)] = e.second;
  for (auto& e : byId) out.push_back(e.second);
  return !out.empty();
}

// Records the classes already present without announcing them, so the first flush does not report
// them as new.
void QueueTable::start() {
  map<uint64_t, zl::message> byKey;
  readByKey(byKey);
  known_.clear();
  for (auto& e : byKey) known_.insert(e.first);
}

// Only takes note; flushNotices does the reading, so a burst of changes costs one pass. A null
// pointer asks for a comparison without naming a class.
void QueueTable::classChanged(const TcClass* changed) {
  dirty_ = true;
  if (changed) changed_.insert(uint64_t(changed->index) << 32 | changed->handle);
}

void QueueTable::flushNotices() {
  if (!dirty_) return;
  dirty_ = false;
  map<uint64_t, zl::message> now;
  readByKey(now);
  map<unsigned, zl::message> listed;  // id order
  // Lists classes that are new or were named as changed. One that came and went between two
  // flushes is in neither known_ nor now and gives no notice.
  for (auto& e : now)
    if (known_.count(e.first) == 0 || changed_.count(e.first)) listed[e.second.get(STD_ID, 0u)] = e.second;
  for (uint64_t key : known_) {
    if (now.count(key)) continue;
    zl::message gone;
    unsigned id = ids_[key];
    gone.set(STD_ID, id);
    gone.set(STD_REMOVED, 1u);
    listed[id] = gone;
  }
  changed_.clear();
  known_.clear();
  for (auto& e : now) known_.insert(e.first);
  if (listed.empty()) return;
  zl::message n;
  n.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  for (auto& e : listed) n.append(STD_LIST, e.second);
  sendNotify(n);
}

zl::message QueueTable::cmdGetObj(const zl::message& req) {
  vector<zl::message> classes;
  if (!readClasses(classes)) return MemoryTable::cmdGetObj(req);
  unsigned id = req.get(STD_ID, 0xffffffffu);
  for (const zl::message& m : classes)
    if (m.get(STD_ID, 0u) == id) return m;
  return zl::errorMsg(ERR_NOTFOUND, "no such queue");
}

zl::message QueueTable::cmdGetAll(const zl::message& req) {
  vector<zl::message> classes;
  if (!readClasses(classes)) return MemoryTable::cmdGetAll(req);
  unsigned cookie = req.get(STD_COOKIE, 0u);
  unsigned limit = req.get(STD_LIMIT, 0u);
  // An absent, zero or too large limit becomes the maximum.
  if (limit < 1 || limit > MAX_LIMIT) limit = MAX_LIMIT;
  zl::message r;
  vector<zl::message>& list = r.ref(STD_LIST);
  unsigned bytes = 0;
  for (const zl::message& m : classes) {
    unsigned id = m.get(STD_ID, 0u);
    if (id < cookie) continue;
    unsigned len = m.max_length();
    // A page ends at the limit or the byte budget, but its first entry is always taken, so an
    // oversized one cannot stall the listing. With limit 2 and ids 1, 2 and 5, the first page
    // holds 1 and 2 with cookie 5, and the next starts at 5.
    if (list.size() >= limit || (!list.empty() && bytes + len > PAGE_BYTES)) {
      r.set(STD_COOKIE, id);
      break;
    }
    bytes += len;
    list.push_back(m);
  }
  return r;
}

zl::message QueueTable::cmdGetCount(const zl::message& req) {
  vector<zl::message> classes;
  if (!readClasses(classes)) return MemoryTable::cmdGetCount(req);
  zl::message r;
  r.set(STD_COUNT, unsigned(classes.size()));
  return r;
}

// Adding, setting and removing are refused while shaping classes exist. The kernel is asked on
// each call, so the table becomes writable again once they are gone.
zl::message QueueTable::cmdAddObj(const zl::message& req) {
  vector<zl::message> classes;
  return readClasses(classes) ? refused() : MemoryTable::cmdAddObj(req);
}

zl::message QueueTable::cmdSetObj(const zl::message& req) {
  vector<zl::message> classes;
  return readClasses(classes) ? refused() : MemoryTable::cmdSetObj(req);
}

zl::message QueueTable::cmdRemoveObj(const zl::message& req) {
  vector<zl::message> classes;
  return readClasses(classes) ? refused() : MemoryTable::cmdRemoveObj(req);
}

}  // namespace netstub
