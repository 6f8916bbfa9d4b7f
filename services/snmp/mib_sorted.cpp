#include "services/snmp/mib_sorted.h"

#include <algorithm>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"

namespace {
// Pages of a whole-table read; a service that never ends its list stops
// the read here.
const unsigned kMaxPages = 10000;
}  // namespace

SortedTableNode::SortedTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path,
                                 const zl::message& fields, IndexOf index)
    : MibNode(entry), agent_(agent) {
  addSource(path, fields, [index](const zl::message& o, Oid& i, zl::message& row) {
    if (!index(o, i)) return false;
    row = o;
    return true;
  });
}

SortedTableNode::SortedTableNode(const Oid& entry, SnmpLooper* agent) : MibNode(entry), agent_(agent) {}

void SortedTableNode::addSource(const vector<uint32_t>& path, const zl::message& fields, RowOf row) {
  sources_.push_back(Source{path, fields, row});
}

bool SortedTableNode::read(const Source& s) {
  bool first = true;
  uint32_t cookie = 0;
  for (unsigned page = 0; page < kMaxPages; ++page) {
    zl::message req;
    req.set(STD_FLAGS, 5u);
    req.merge(s.fields);
    req.set(SYS_TO, s.path);
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    req.set(STD_LIMIT, 100u);
    if (!first) req.set(STD_COOKIE, cookie);
    zl::message reply = agent_->cachedExchange(req);
    if (zl::isError(reply)) return false;
    for (const zl::message& o : reply.get(STD_LIST, vector<zl::message>())) {
      Row r;
      if (!s.row(o, r.index, r.obj)) continue;
      rows_.push_back(r);
    }
    uint32_t next = reply.get(STD_COOKIE, 0xffffffffu);
    if (next == 0xffffffffu || (!first && next <= cookie)) break;
    cookie = next;
    first = false;
  }
  return true;
}

bool SortedTableNode::rows(const vector<Row>*& out) {
  out = &rows_;
  if (valid_ && zl::getJiffies() - readAt_ < BusCache::kMaxAgeTicks) return true;
  valid_ = false;
  rows_.clear();
  bool any = !computed_.empty();
  for (const Computed& c : computed_) {
    vector<Oid> index;
    vector<zl::message> made;
    c(index, made);
    for (unsigned i = 0; i < index.size() && i < made.size(); ++i) rows_.push_back(Row{index[i], made[i]});
  }
  for (const Source& s : sources_) any = read(s) || any;
  if (!any) {
    rows_.clear();
    return false;
  }
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& x, const Row& y) { return compareIds(x.index, y.index) < 0; });
  // Two objects with one index: the first keeps it.
  vector<Row> unique;
  for (const Row& r : rows_)
    if (unique.empty() || !sameIds(unique.back().index, r.index)) unique.push_back(r);
  rows_ = unique;
  readAt_ = zl::getJiffies();
  valid_ = true;
  return true;
}

const zl::message* SortedTableNode::rowFor(const Oid& suffix, MibColumn** column) {
  if (suffix.size() < 2) return nullptr;
  map<uint32_t, MibColumn>::iterator col = columns_.find(suffix[0]);
  if (col == columns_.end()) return nullptr;
  Oid index = suffix;
  index.dropFront(1);
  const vector<Row>* rs = nullptr;
  if (!rows(rs)) return nullptr;
  vector<Row>::const_iterator it = std::lower_bound(
      rs->begin(), rs->end(), index, [](const Row& r, const Oid& key) { return compareIds(r.index, key) < 0; });
  if (it == rs->end() || !sameIds(it->index, index)) return nullptr;
  *column = &col->second;
  return &it->obj;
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
  zl::message row = *rowFor(suffix, &c);
  zl::message fields;
  e = c->toMessage(row, v, fields);
  if (e != mib::NO_ERROR) return e;
  valid_ = false;  // read the rows again after the change
  return store_(row, fields);
}

bool SortedTableNode::getNext(const Oid& suffix, Oid& instance, SnmpValue& out) {
  const vector<Row>* rs = nullptr;
  if (!rows(rs)) return false;
  uint32_t colNo = suffix.size() > 0 ? suffix[0] : 0;
  Oid after = suffix;
  if (!after.empty()) after.dropFront(1);
  bool fromStart = suffix.size() < 2;
  map<uint32_t, MibColumn>::iterator col = columns_.lower_bound(colNo);
  if (col != columns_.end() && col->first != colNo) fromStart = true;
  for (; col != columns_.end(); ++col, fromStart = true) {
    // The first row past `after` (rows are in index order).
    vector<Row>::const_iterator from = rs->begin();
    if (!fromStart)
      from = std::upper_bound(rs->begin(), rs->end(), after,
                              [](const Oid& key, const Row& r) { return compareIds(key, r.index) < 0; });
    for (vector<Row>::const_iterator it = from; it != rs->end(); ++it) {
      const Row& r = *it;
      if (!col->second.value(r.obj, out)) continue;
      instance = Oid{col->first};
      instance.append(r.index);
      return true;
    }
  }
  return false;
}
