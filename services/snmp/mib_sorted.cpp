#include "services/snmp/mib_sorted.h"

#include <algorithm>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"
#include "services/snmp/change_notices.h"

namespace {
// Pages of a whole-table read; a service that never ends its list stops
// the read here.
const unsigned kMaxPages = 10000;
const unsigned kWholePage = 100;
// Objects a get-next reads from the row it answers on.
const unsigned kNextPage = 128;
// More changed objects than this at once: the source is read whole again.
const unsigned kMaxDirty = 256;
// Ticks a row read from its owner answers get-nexts without asking again
// (1 s): a walk column by column over a large table would otherwise read
// the table again for every column. Changes the owner announces reach the
// copy at once; a GET asks again after the reply cache's 100 ms.
const uint32_t kWalkAge = 100;
}  // namespace

SortedTableNode::SortedTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path,
                                 const zl::message& fields, IndexOf index)
    : MibNode(entry), agent_(agent) {
  addSource(path, fields, [index](const zl::message& o, Oid& i, zl::message& row) {
    if (!index(o, i)) return false;
    row = o;
    return true;
  });
  sources_.back().rowIsObject = true;
}

SortedTableNode::SortedTableNode(const Oid& entry, SnmpLooper* agent) : MibNode(entry), agent_(agent) {}

void SortedTableNode::addSource(const vector<uint32_t>& path, const zl::message& fields, RowOf row) {
  Source s;
  s.path = path;
  s.fields = fields;
  s.row = row;
  sources_.push_back(s);
}

static bool rowLess(const Oid& a, const Oid& b) { return compareIds(a, b) < 0; }

unsigned SortedTableNode::find(const Oid& index) const {
  return unsigned(std::lower_bound(rows_.begin(), rows_.end(), index,
                                   [](const Row& r, const Oid& key) { return rowLess(r.index, key); }) -
                  rows_.begin());
}

unsigned SortedTableNode::after(const Oid& index) const { return after(index.ids.data(), index.size()); }

unsigned SortedTableNode::after(const uint32_t* index, unsigned len) const {
  unsigned lo = 0, hi = unsigned(rows_.size());
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    const Oid& at = rows_[mid].index;
    if (compareIds(index, len, at.ids.data(), at.size()) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

bool SortedTableNode::isIndex(const Row& r, const uint32_t* index, unsigned len) {
  return r.index.size() == len && compareIds(r.index.ids.data(), len, index, len) == 0;
}

void SortedTableNode::dropSource(unsigned s) {
  vector<Row> kept;
  for (Row& r : rows_)
    if (r.source != int(s)) kept.push_back(static_cast<Row&&>(r));
  rows_ = static_cast<vector<Row>&&>(kept);
  sources_[s].byId.clear();
  sources_[s].dirty.clear();
  sources_[s].valid = false;
}

void SortedTableNode::apply(unsigned s, uint32_t id, const zl::message* o, uint32_t now) {
  Source& src = sources_[s];
  if (o && src.rowIsObject) {
    // The object as the copy has it: only its time is new.
    map<uint32_t, Oid>::iterator known = src.byId.find(id);
    if (known != src.byId.end()) {
      for (unsigned i = find(known->second); i < rows_.size() && sameIds(rows_[i].index, known->second); ++i) {
        if (rows_[i].source == int(s) && rows_[i].id == id) {
          if (!(rows_[i].obj == *o)) break;
          rows_[i].at = now;
          return;
        }
      }
    }
  }
  Oid index;
  zl::message row;
  bool isRow = o && src.row(*o, index, row);
  map<uint32_t, Oid>::iterator old = src.byId.find(id);
  if (old != src.byId.end()) {
    unsigned i = find(old->second);
    while (i < rows_.size() && sameIds(rows_[i].index, old->second) && !(rows_[i].source == int(s) && rows_[i].id == id))
      ++i;
    if (i < rows_.size() && sameIds(rows_[i].index, old->second)) {
      if (isRow && sameIds(index, old->second)) {
        // Same place: new values.
        rows_[i].obj = static_cast<zl::message&&>(row);
        rows_[i].at = now;
        return;
      }
      rows_.erase(rows_.begin() + i);
    }
    src.byId.erase(old);
  }
  if (!isRow) return;
  Row r;
  r.index = index;
  r.obj = static_cast<zl::message&&>(row);
  r.source = int(s);
  r.id = id;
  r.at = now;
  rows_.insert(rows_.begin() + after(index), r);
  src.byId[id] = index;
}

bool SortedTableNode::readWhole(unsigned s) {
  Source& src = sources_[s];
  if (!src.watched) {
    src.watched = true;
    agent_->notices()->watch(src.path, [this, s](const zl::message& n) { notice(s, n); });
  }
  // Subscribed before the read: a change during it is not lost.
  agent_->notices()->subscribeTo(src.path);
  dropSource(s);
  vector<Row> read;
  bool first = true;
  uint32_t cookie = 0;
  uint32_t now = zl::getJiffies();
  for (unsigned page = 0; page < kMaxPages; ++page) {
    zl::message req;
    req.set(STD_FLAGS, 5u);
    req.merge(src.fields);
    req.set(SYS_TO, src.path);
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    req.set(STD_LIMIT, kWholePage);
    if (!first) req.set(STD_COOKIE, cookie);
    zl::message reply = agent_->cachedExchange(req);
    if (zl::isError(reply)) return false;
    for (const zl::message& o : reply.get(STD_LIST, vector<zl::message>())) {
      Row r;
      if (!src.row(o, r.index, r.obj)) continue;
      r.source = int(s);
      r.id = o.get(STD_ID, 0u);
      r.at = now;
      read.push_back(static_cast<Row&&>(r));
    }
    uint32_t next = reply.get(STD_COOKIE, 0xffffffffu);
    if (next == 0xffffffffu || (!first && next <= cookie)) break;
    cookie = next;
    first = false;
  }
  for (const Row& r : read) src.byId[r.id] = r.index;
  for (Row& r : rows_) read.push_back(static_cast<Row&&>(r));
  std::stable_sort(read.begin(), read.end(), [](const Row& x, const Row& y) {
    if (x.source != y.source && sameIds(x.index, y.index)) return x.source < y.source;  // the first source keeps an index
    return rowLess(x.index, y.index);
  });
  rows_ = static_cast<vector<Row>&&>(read);
  src.valid = true;
  src.readAt = now;
  return true;
}

bool SortedTableNode::refresh(unsigned s, uint32_t id, unsigned limit) {
  Source& src = sources_[s];
  zl::message req;
  req.set(STD_FLAGS, 5u);
  req.merge(src.fields);
  req.set(SYS_TO, src.path);
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  req.set(STD_LIMIT, uint32_t(limit));
  req.set(STD_COOKIE, id);  // the page starts at this id
  // Not through the reply cache: the rows read are the copy's, and they
  // are not asked again within the cache's time.
  zl::message reply = agent_->exchangeMessage(req, 6000);
  if (zl::isError(reply)) {
    if (reply.get(SYS_ERRNO, 0u) == ERR_NOTFOUND) {
      apply(s, id, nullptr, zl::getJiffies());  // the object is gone
      return true;
    }
    dropSource(s);
    return false;
  }
  static const vector<zl::message> kNone;
  const vector<zl::message>* found = reply.find(STD_LIST);
  const vector<zl::message>& objs = found ? *found : kNone;
  // Ids the copy has between the page's first and last id that the page
  // does not hold are gone (or no longer pass the request's filter).
  vector<uint32_t> ids;
  for (const zl::message& o : objs) ids.push_back(o.get(STD_ID, 0u));
  std::sort(ids.begin(), ids.end());
  uint32_t last = ids.empty() ? id : std::max(id, ids.back());
  bool ends = reply.get(STD_COOKIE, 0xffffffffu) == 0xffffffffu;
  vector<uint32_t> gone;
  for (map<uint32_t, Oid>::iterator it = src.byId.lower_bound(id); it != src.byId.end(); ++it) {
    if (it->first > last && !ends) break;
    if (!std::binary_search(ids.begin(), ids.end(), it->first)) gone.push_back(it->first);
  }
  uint32_t now = zl::getJiffies();
  for (uint32_t g : gone) apply(s, g, nullptr, now);
  for (const zl::message& o : objs) apply(s, o.get(STD_ID, 0u), &o, now);
  return true;
}

void SortedTableNode::notice(unsigned s, const zl::message& n) {
  Source& src = sources_[s];
  agent_->forgetCached(src.path.empty() ? 0 : src.path[0]);
  const vector<zl::message>* list = n.find(STD_LIST);
  if (!list || src.dirty.size() + list->size() > kMaxDirty) {
    src.valid = false;
    return;
  }
  for (const zl::message& o : *list) src.dirty[o.get(STD_ID, 0xffffffffu)] = true;
}

uint32_t SortedTableNode::update() {
  uint32_t now = zl::getJiffies();
  if (!computed_.empty() && (!computedValid_ || now - computedAt_ >= BusCache::kMaxAgeTicks)) {
    vector<Row> kept;
    for (Row& r : rows_)
      if (r.source != COMPUTED) kept.push_back(static_cast<Row&&>(r));
    for (const Computed& c : computed_) {
      vector<Oid> index;
      vector<zl::message> made;
      c(index, made);
      for (unsigned i = 0; i < index.size() && i < made.size(); ++i) kept.push_back(Row{index[i], made[i], COMPUTED, 0, now});
    }
    // Computed rows come first at an index they share with a source's row.
    std::stable_sort(kept.begin(), kept.end(), [](const Row& x, const Row& y) {
      if (sameIds(x.index, y.index) && (x.source == COMPUTED) != (y.source == COMPUTED)) return x.source == COMPUTED;
      return rowLess(x.index, y.index);
    });
    rows_ = static_cast<vector<Row>&&>(kept);
    computedAt_ = now;
    computedValid_ = true;
  }
  bool asked = false;  // rows read meanwhile carry a later time
  for (unsigned s = 0; s < sources_.size(); ++s) {
    Source& src = sources_[s];
    if (!src.valid || now - src.readAt >= kMaxCopyAge) {
      asked = true;
      if (!readWhole(s)) dropSource(s);
      continue;
    }
    while (!src.dirty.empty()) {
      uint32_t id = src.dirty.begin()->first;
      src.dirty.erase(src.dirty.begin());
      asked = true;
      if (!refresh(s, id, 1)) break;
    }
  }
  return asked ? zl::getJiffies() : now;
}

const zl::message* SortedTableNode::rowFor(const Oid& suffix, MibColumn** column) {
  if (suffix.size() < 2) return nullptr;
  map<uint32_t, MibColumn>::iterator col = columns_.find(suffix[0]);
  if (col == columns_.end()) return nullptr;
  Oid index = suffix;
  index.dropFront(1);
  update();
  unsigned i = find(index);
  if (i == rows_.size() || !sameIds(rows_[i].index, index)) return nullptr;
  if (rows_[i].source != COMPUTED && zl::getJiffies() - rows_[i].at >= BusCache::kMaxAgeTicks) {
    // The key row from its owner; it may have gone or moved.
    refresh(unsigned(rows_[i].source), rows_[i].id, 1);
    i = find(index);
    if (i == rows_.size() || !sameIds(rows_[i].index, index)) return nullptr;
  }
  *column = &col->second;
  return &rows_[i].obj;
}

bool SortedTableNode::get(const Oid& suffix, SnmpValue& out) {
  MibColumn* c = nullptr;
  const zl::message* row = rowFor(suffix, &c);
  return row && c->value(*row, out);
}

unsigned SortedTableNode::checkSet(const Oid& suffix, const SnmpValue& v) {
  MibColumn* c = nullptr;
  const zl::message* row = rowFor(suffix, &c);
  if (!row) return mib::NO_CREATION;
  if (!c->toMessage || !store_) return mib::NOT_WRITABLE;
  if (v.tag != c->tag) return mib::WRONG_TYPE;
  zl::message fields;
  return c->toMessage(*row, v, fields);
}

unsigned SortedTableNode::set(const Oid& suffix, const SnmpValue& v) {
  unsigned e = checkSet(suffix, v);
  if (e != mib::NO_ERROR) return e;
  MibColumn* c = nullptr;
  const zl::message* found = rowFor(suffix, &c);
  if (!found) return mib::COMMIT_FAILED;
  zl::message row = *found;
  Oid index = suffix;
  index.dropFront(1);
  unsigned i = find(index);
  zl::message fields;
  e = c->toMessage(row, v, fields);
  if (e != mib::NO_ERROR) return e;
  e = store_(row, fields);
  // The row is read again from its owner at the next request.
  if (i < rows_.size() && rows_[i].source != COMPUTED) {
    rows_[i].at = zl::getJiffies() - BusCache::kMaxAgeTicks;
    sources_[unsigned(rows_[i].source)].dirty[rows_[i].id] = true;
  }
  computedValid_ = false;
  return e;
}

bool SortedTableNode::getNext(const Oid& suffix, Oid& instance, SnmpValue& out) {
  uint32_t now = update();
  uint32_t colNo = suffix.size() > 0 ? suffix[0] : 0;
  // The index part of the suffix, in place.
  const uint32_t* from = suffix.ids.data() + (suffix.size() > 0 ? 1 : 0);
  unsigned fromLen = suffix.size() > 0 ? suffix.size() - 1 : 0;
  bool fromStart = suffix.size() < 2;
  map<uint32_t, MibColumn>::iterator col = columns_.lower_bound(colNo);
  if (col != columns_.end() && col->first != colNo) fromStart = true;
  for (; col != columns_.end(); ++col, fromStart = true) {
    // The first row past `from` (rows are in index order); a walk asks
    // from the row answered last.
    unsigned i = 0;
    if (!fromStart && last_ < rows_.size() && isIndex(rows_[last_], from, fromLen)) {
      i = last_ + 1;
      while (i < rows_.size() && isIndex(rows_[i], from, fromLen)) ++i;
    } else if (!fromStart) {
      i = after(from, fromLen);
    }
    while (i < rows_.size()) {
      Row& r = rows_[i];
      if (r.source != COMPUTED && now - r.at >= kWalkAge) {
        // Its values, and those of the objects after it, from the owner;
        // the row may have gone or moved: look again from the same place.
        Oid at = r.index;
        bool read = refresh(unsigned(r.source), r.id, kNextPage);
        now = zl::getJiffies();
        if (!read) {
          i = fromStart ? 0 : after(from, fromLen);
          continue;
        }
        i = find(at);
        continue;
      }
      if (col->second.value(r.obj, out)) {
        instance.ids.clear();
        instance.ids.reserve(1 + r.index.size());
        instance.append(col->first);
        instance.append(r.index);
        last_ = i;
        return true;
      }
      ++i;
    }
  }
  return false;
}
