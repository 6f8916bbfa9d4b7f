// Tables of the MIB tree whose rows live in another service's table handler
// and are read with its paged get-all at each request (through the agent's
// reply cache).
//
// The tables here are keyed by the bus object id (STD_ID): the row index is
// one sub-identifier, the id plus the table's index offset. A get asks for
// the page that starts at that id (the cookie is inclusive) with room for
// one object; a get-next asks for the page starting at the current row with
// room for two and skips the row itself; the first rows of the next column
// come from a page without cookie. Columns read one field of the bus object
// (or a constant) and are walked column by column, rows in id order.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/snmp/mib.h"

class SnmpLooper;

struct MibColumn {
  unsigned char tag = ber::INTEGER;
  // The value of this column in one bus object; false: no value.
  function<bool(const zl::message& row, SnmpValue& v)> value;
};

class IdTableNode : public MibNode {
 public:
  // `entry`: the table's entry OID; `path`: the bus table ([service,
  // handler]); `indexOffset`: added to the bus id to make the row index.
  IdTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path, uint32_t indexOffset);

  void addColumn(uint32_t number, const MibColumn& c);
  // Shorthands: a u32 field of the object (read as 0 when absent), a
  // constant, the row index itself.
  void addU32Column(uint32_t number, unsigned char tag, uint32_t field);
  void addConstColumn(uint32_t number, const SnmpValue& v);
  void addIndexColumn(uint32_t number);

  bool get(const Oid& suffix, SnmpValue& out) override;
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override;

 private:
  // One page of `limit` objects from bus id `cookie` on (none: from the start).
  bool fetch(bool fromStart, uint32_t cookie, unsigned limit, vector<zl::message>& rows);
  // The first row after bus id `id` (or the first of all).
  bool rowAfter(bool fromStart, uint32_t id, zl::message& row);

  SnmpLooper* agent_;
  vector<uint32_t> path_;
  uint32_t offset_;
  map<uint32_t, MibColumn> columns_;
};
