/*
 * Turns fields of bus messages into SNMP columns and answers tables whose row index is the
 * object's bus id plus a fixed offset. The column helpers wrap a function from a row message to a
 * value. GET and SET read the one row they name, while get-next looks for the following row and
 * keeps the last page read, so that the next steps of a walk can be answered from it. A SET is
 * checked first, then worked out again, sent to the owning service, and drops that page. The two
 * functions at the end build scalars that each ask a service with one request.
 */
#include "services/snmp/mib_table.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/snmp/agent.h"

namespace {

// Objects per get-next page: a get-bulk's repetitions or a walk's next rows
// come from one page.
const unsigned kNextPage = 16;

}  // namespace

// --- column helpers ---------------------------------------------------------------

namespace col {

// A row without the field still answers, with 0, because computed() reports a value for every row.
MibColumn u32(unsigned char tag, uint32_t field) {
  zl::u32_id f(field);
  return computed(tag, [tag, f](const zl::message& row) { return SnmpValue::number(tag, row.get(f, 0u)); });
}

MibColumn low32(unsigned char tag, uint32_t field) {
  zl::u64_id f(field);
  return computed(tag, [tag, f](const zl::message& row) {
    // Keeps the value modulo 2^32: 0x100000005 answers 5.
    return SnmpValue::number(tag, uint32_t(row.get(f, uint64_t(0))));
  });
}

MibColumn counter64(uint32_t field) {
  zl::u64_id f(field);
  return computed(ber::COUNTER64, [f](const zl::message& row) {
    return SnmpValue::number(ber::COUNTER64, row.get(f, uint64_t(0)));
  });
}

MibColumn text(uint32_t field) {
  zl::string_id f(field);
  return computed(ber::OCTETS, [f](const zl::message& row) { return SnmpValue::octets(row.get(f, string())); });
}

MibColumn bytes(uint32_t field, unsigned fixed) {
  zl::raw_id f(field);
  return computed(ber::OCTETS, [f, fixed](const zl::message& row) {
    string s;
    if (const vector<unsigned char>* b = row.find(f)) s.assign(reinterpret_cast<const char*>(b->data()), unsigned(b->size()));
    // With `fixed` 6, four bytes gain two zero bytes, eight lose their last two, and a missing
    // field gives six zeros. With 0 the length stays as it is.
    if (fixed) s.resize(fixed, '\0');
    return SnmpValue::octets(s);
  });
}

MibColumn truth(uint32_t field) {
  zl::bool_id f(field);
  return computed(ber::INTEGER, [f](const zl::message& row) { return SnmpValue::integer(row.get(f, false) ? 1 : 2); });
}

// The row's content is ignored, but IdTableNode asks a column only after finding a row, so the
// constant appears once per existing row.
MibColumn constant(const SnmpValue& v) {
  MibColumn c;
  c.tag = v.tag;
  // Copied into the caller's value, whose blocks a walk reuses.
  c.value = [v](const zl::message&, SnmpValue& out) {
    out = v;
    return true;
  };
  return c;
}

// Leaves toMessage unset, so checkSet answers NOT_WRITABLE unless the caller fills it in.
MibColumn computed(unsigned char tag, function<SnmpValue(const zl::message&)> f) {
  MibColumn c;
  c.tag = tag;
  c.value = [f](const zl::message& row, SnmpValue& v) {
    v = f(row);
    return true;
  };
  return c;
}

}  // namespace col

// --- IdTableNode ---------------------------------------------------------------------

IdTableNode::IdTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path, uint32_t indexOffset)
    : MibNode(entry), agent_(agent), path_(path), offset_(indexOffset) {}

// A number added twice keeps the later column. The map's number order is the order getNext walks.
void IdTableNode::addColumn(uint32_t number, const MibColumn& c) { columns_[number] = c; }

void IdTableNode::addU32Column(uint32_t number, unsigned char tag, uint32_t field) {
  addColumn(number, col::u32(tag, field));
}

void IdTableNode::addConstColumn(uint32_t number, const SnmpValue& value) { addColumn(number, col::constant(value)); }

void IdTableNode::addIndexColumn(uint32_t number) {
  uint32_t off = offset_;
  addColumn(number, col::computed(ber::INTEGER, [off](const zl::message& row) {
              return SnmpValue::integer(int32_t(row.get(STD_ID, 0u) + off));
            }));
}

// Reads one page of objects, starting at id `cookie` or, from the start, with no cookie at all. A
// reply without a cookie is the last page: *more is false and *next 0xffffffff. On failure only
// *notFound is written.
bool IdTableNode::fetch(bool fromStart, uint32_t cookie, unsigned limit, vector<zl::message>& rows, bool* more,
                        uint32_t* next, bool* notFound) {
  zl::message req;
  req.set(STD_FLAGS, 5u);
  req.merge(base_);
  // Set after the merge, so base_ cannot replace the path, command or limit.
  req.set(SYS_TO, path_);
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  req.set(STD_LIMIT, uint32_t(limit));
  if (!fromStart) req.set(STD_COOKIE, cookie);
  zl::message reply = agent_->cachedExchange(req);
  if (notFound) *notFound = false;
  if (zl::isError(reply)) {
    if (notFound) *notFound = reply.get(SYS_ERRNO, 0u) == ERR_NOTFOUND;
    return false;
  }
  rows = reply.get(STD_LIST, vector<zl::message>());
  uint32_t c = reply.get(STD_COOKIE, 0xffffffffu);
  if (more) *more = c != 0xffffffffu;
  if (next) *next = c;
  return true;
}

bool IdTableNode::rowAfter(bool fromStart, uint32_t id, zl::message& row) {
  // Any row (from the start) or one past `id`.
  bool any = fromStart;
  // A page begins at the id asked for, so the comparison must be strict to pass over that row.
  // `any` and `id` stay fixed while `start` and `cookie` move, so a restart from the beginning
  // still skips rows already answered.
  auto wanted = [&](const zl::message& r) { return (any || r.get(STD_ID, 0u) > id) && kept(r); };

  bool start = fromStart;
  uint32_t cookie = id;
  // A page read just before that covers where this one starts.
  if (pageValid_ && zl::getJiffies() - pageAt_ < BusCache::kMaxAgeTicks &&
      (pageFromStart_ || (!fromStart && pageCookie_ <= id))) {
    // A page read from cookie 20 can serve id 25 but not id 10, whose next row might lie before
    // the page.
    for (const zl::message& r : page_) {
      if (wanted(r)) {
        row = r;
        return true;
      }
    }
    if (!pageMore_) return false;
    start = false;
    cookie = pageNext_;
  }

  bool restarted = false;
  for (;;) {
    vector<zl::message> rows;
    bool more = false, notFound = false;
    uint32_t next = 0;
    if (!fetch(start, cookie, kNextPage, rows, &more, &next, &notFound)) {
      // The row went away: walk from the start, past it.
      if (!notFound || start || restarted) return false;
      // If row 7 was deleted after being answered, reading from the start passes 1 to 6 and goes
      // on at 8. This is tried once per call, so repeated not-found replies cannot loop.
      restarted = true;
      start = true;
      continue;
    }
    page_ = rows;
    pageFromStart_ = start;
    pageCookie_ = cookie;
    pageMore_ = more;
    pageNext_ = next;
    pageAt_ = zl::getJiffies();
    pageValid_ = true;
    for (const zl::message& r : rows) {
      if (wanted(r)) {
        row = r;
        return true;
      }
    }
    // The cookies must move on; a service that repeats itself ends the walk.
    if (!more || rows.empty() || (!start && next <= cookie)) return false;
    // After a page from the start, `cookie` was still the caller's id and not the page's position,
    // which is why that page is exempt from the check above.
    start = false;
    cookie = next;
  }
}

bool IdTableNode::rowAt(uint32_t id, zl::message& row) {
  vector<zl::message> rows;
  if (!fetch(false, id, 1, rows, nullptr, nullptr, nullptr) || rows.empty()) return false;
  // The page may begin at a later object: if 7 comes back for id 5, there is no row 5.
  if (rows[0].get(STD_ID, 0xffffffffu) != id || !kept(rows[0])) return false;
  row = rows[0];
  return true;
}

bool IdTableNode::get(const Oid& suffix, SnmpValue& out) {
  if (suffix.size() != 2) return false;
  map<uint32_t, MibColumn>::iterator col = columns_.find(suffix[0]);
  // Without the lower bound, index 0 with offset 1 would wrap round to id 0xffffffff.
  if (col == columns_.end() || suffix[1] < offset_) return false;
  zl::message row;
  if (!rowAt(suffix[1] - offset_, row)) return false;
  return col->second.value(row, out);
}

// With offset 1, suffix {2, 5} means column 2 after id 4; if the next row has id 7, the instance
// is {2, 8}. When a column has no more rows, the walk goes on with the first row of the next
// column.
bool IdTableNode::getNext(const Oid& suffix, Oid& instance, SnmpValue& out) {
  // Where to go on from: a column and, within it, a row.
  uint32_t colNo = suffix.size() > 0 ? suffix[0] : 0;
  bool fromStart = suffix.size() < 2;
  uint32_t id = 0;
  if (!fromStart) {
    if (suffix[1] < offset_) {
      fromStart = true;
    } else {
      id = suffix[1] - offset_;
      // An index past the last one a bus id can give: on to the next column
      // (none after the last column number).
      if (id == 0xffffffffu) {
        if (colNo == 0xffffffffu) return false;
        ++colNo;
        fromStart = true;
      }
    }
  }
  // A longer suffix sorts after the row with its first index: go on from it.
  map<uint32_t, MibColumn>::iterator col = columns_.lower_bound(colNo);
  // With columns 1 and 3, a request after {2, 9} lands on column 3, where index 9 no longer
  // counts.
  if (col != columns_.end() && col->first != colNo) fromStart = true;
  for (; col != columns_.end(); ++col) {
    zl::message row;
    bool start = fromStart;
    uint32_t after = id;
    for (;;) {
      if (!rowAfter(start, after, row)) break;
      // Rows come in id order: an id whose index would not fit in a
      // sub-identifier ends the column.
      if (row.get(STD_ID, 0u) > 0xffffffffu - offset_) break;
      if (col->second.value(row, out)) {
        instance = Oid{col->first, row.get(STD_ID, 0u) + offset_};
        return true;
      }
      // This row has no value in the column, so look further down the same column.
      after = row.get(STD_ID, 0u);
      start = false;
    }
    fromStart = true;
  }
  return false;
}

unsigned IdTableNode::checkSet(const Oid& suffix, const SnmpValue& v) {
  if (suffix.size() != 2) return mib::NO_CREATION;
  map<uint32_t, MibColumn>::iterator col = columns_.find(suffix[0]);
  if (col == columns_.end()) return mib::NO_CREATION;
  if (!col->second.toMessage) return mib::NOT_WRITABLE;
  if (v.tag != col->second.tag) return mib::WRONG_TYPE;
  zl::message row, fields;
  // The row is read last, so a wrong column or type is refused without a bus request.
  if (suffix[1] < offset_ || !rowAt(suffix[1] - offset_, row)) return mib::NO_CREATION;
  return col->second.toMessage(row, v, fields);
}

unsigned IdTableNode::set(const Oid& suffix, const SnmpValue& v) {
  unsigned e = checkSet(suffix, v);
  if (e != mib::NO_ERROR) return e;
  uint32_t id = suffix[1] - offset_;
  zl::message row, m;
  if (!rowAt(id, row)) return mib::COMMIT_FAILED;
  // checkSet threw its fields away; this call fills the message that is sent.
  e = columns_[suffix[0]].toMessage(row, v, m);
  if (e != mib::NO_ERROR) return e;
  // Path and id are set after toMessage, so the write goes to this table's row whatever the column
  // put there.
  m.set(SYS_TO, path_);
  if (!m.has(SYS_CMD)) m.set(SYS_CMD, uint32_t(CMD_SETOBJ));  // a column may send another command
  m.set(STD_ID, id);
  pageValid_ = false;
  zl::message reply = agent_->exchangeMessage(m, 6000);
  return zl::isError(reply) ? unsigned(mib::COMMIT_FAILED) : unsigned(mib::NO_ERROR);
}

// The caller gets a new node, which MibTree::add takes over. The lambda copies path and fields but
// only the agent's pointer, so the agent must outlive the node.
ScalarNode* countScalar(const Oid& oid, unsigned char tag, SnmpLooper* agent, const vector<uint32_t>& path,
                        const zl::message& fields) {
  return new ScalarNode(oid, tag, [=](SnmpValue& v) {
    zl::message req;
    req.set(STD_FLAGS, 5u);
    req.merge(fields);
    req.set(SYS_TO, path);
    req.set(SYS_CMD, uint32_t(CMD_GETCOUNT));
    zl::message reply = agent->cachedExchange(req);
    // A failed request means no instance, not a count of 0.
    if (zl::isError(reply) || !reply.has(STD_COUNT)) return false;
    v = SnmpValue::number(tag, reply.get(STD_COUNT, 0u));
    return true;
  });
}

ScalarNode* recordScalar(const Oid& oid, unsigned char tag, SnmpLooper* agent, const vector<uint32_t>& path,
                         uint32_t flags, function<SnmpValue(const zl::message&)> value) {
  return new ScalarNode(oid, tag, [=](SnmpValue& v) {
    zl::message req;
    req.set(SYS_TO, path);
    req.set(SYS_CMD, uint32_t(CMD_GET));
    req.set(STD_FLAGS, flags);
    zl::message reply = agent->cachedExchange(req);
    // Unlike countScalar, a failed request still gives an instance: `value` gets an empty record
    // and must cope with missing fields.
    v = value(zl::isError(reply) ? zl::message() : reply);
    return true;
  });
}
