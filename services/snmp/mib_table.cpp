#include "services/snmp/mib_table.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/snmp/agent.h"

IdTableNode::IdTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path, uint32_t indexOffset)
    : MibNode(entry), agent_(agent), path_(path), offset_(indexOffset) {}

void IdTableNode::addColumn(uint32_t number, const MibColumn& c) { columns_[number] = c; }

void IdTableNode::addU32Column(uint32_t number, unsigned char tag, uint32_t field) {
  MibColumn c;
  c.tag = tag;
  zl::u32_id f(field);
  c.value = [tag, f](const zl::message& row, SnmpValue& v) {
    v = SnmpValue::number(tag, row.get(f, 0u));
    return true;
  };
  addColumn(number, c);
}

void IdTableNode::addConstColumn(uint32_t number, const SnmpValue& value) {
  MibColumn c;
  c.tag = value.tag;
  c.value = [value](const zl::message&, SnmpValue& v) {
    v = value;
    return true;
  };
  addColumn(number, c);
}

void IdTableNode::addIndexColumn(uint32_t number) {
  MibColumn c;
  c.tag = ber::INTEGER;
  uint32_t off = offset_;
  c.value = [off](const zl::message& row, SnmpValue& v) {
    v = SnmpValue::integer(int32_t(row.get(STD_ID, 0u) + off));
    return true;
  };
  addColumn(number, c);
}

bool IdTableNode::fetch(bool fromStart, uint32_t cookie, unsigned limit, vector<zl::message>& rows) {
  zl::message req;
  req.set(SYS_TO, path_);
  req.set(SYS_CMD, uint32_t(CMD_GETALL));
  req.set(STD_FLAGS, 5u);
  req.set(STD_LIMIT, uint32_t(limit));
  if (!fromStart) req.set(STD_COOKIE, cookie);
  zl::message reply = agent_->cachedExchange(req);
  if (zl::isError(reply)) return false;
  rows = reply.get(STD_LIST, vector<zl::message>());
  return true;
}

bool IdTableNode::rowAfter(bool fromStart, uint32_t id, zl::message& row) {
  vector<zl::message> rows;
  if (fromStart) {
    if (!fetch(true, 0, 1, rows) || rows.empty()) return false;
    row = rows[0];
    return true;
  }
  // The page from the row itself: skip it.
  if (fetch(false, id, 2, rows)) {
    for (const zl::message& r : rows) {
      if (r.get(STD_ID, 0u) > id) {
        row = r;
        return true;
      }
    }
    if (rows.size() < 2) return false;  // the end of the table
  }
  // The row went away (or the page did not go past it): walk from the start.
  bool first = true;
  uint32_t cookie = 0;
  for (;;) {
    zl::message req;
    req.set(SYS_TO, path_);
    req.set(SYS_CMD, uint32_t(CMD_GETALL));
    req.set(STD_FLAGS, 5u);
    if (!first) req.set(STD_COOKIE, cookie);
    zl::message reply = agent_->cachedExchange(req);
    if (zl::isError(reply)) return false;
    for (const zl::message& r : reply.get(STD_LIST, vector<zl::message>())) {
      if (r.get(STD_ID, 0u) > id) {
        row = r;
        return true;
      }
    }
    if (!reply.has(STD_COOKIE)) return false;
    uint32_t next = reply.get(STD_COOKIE, 0u);
    if (!first && next <= cookie) return false;
    cookie = next;
    first = false;
  }
}

bool IdTableNode::get(const Oid& suffix, SnmpValue& out) {
  if (suffix.size() != 2) return false;
  map<uint32_t, MibColumn>::iterator col = columns_.find(suffix[0]);
  if (col == columns_.end() || suffix[1] < offset_) return false;
  uint32_t id = suffix[1] - offset_;
  vector<zl::message> rows;
  if (!fetch(false, id, 1, rows) || rows.empty() || rows[0].get(STD_ID, 0xffffffffu) != id) return false;
  return col->second.value(rows[0], out);
}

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
      // An index past the last one a bus id can give: on to the next column.
      if (suffix[1] - offset_ == 0xffffffffu) {
        ++colNo;
        fromStart = true;
      }
    }
  }
  // A longer suffix sorts after the row with its first index: go on from it.
  map<uint32_t, MibColumn>::iterator col = columns_.lower_bound(colNo);
  if (col != columns_.end() && col->first != colNo) fromStart = true;
  for (; col != columns_.end(); ++col) {
    zl::message row;
    bool start = fromStart;
    uint32_t after = id;
    for (;;) {
      if (!rowAfter(start, after, row)) break;
      if (col->second.value(row, out)) {
        instance = Oid{col->first, row.get(STD_ID, 0u) + offset_};
        return true;
      }
      after = row.get(STD_ID, 0u);
      start = false;
    }
    fromStart = true;
  }
  return false;
}
