// Tables of the MIB tree whose rows live in another service's table handler
// and are read with its paged get-all at each request (through the agent's
// reply cache).
//
// IdTableNode: tables keyed by the bus object id (STD_ID): the row index is
// one sub-identifier, the id plus the table's index offset. A get asks for
// the page that starts at that id (the cookie is inclusive) with room for
// one object; a get-next asks for the page that starts at the current row
// and skips the row itself, following the service's cookies until a row
// passes the table's filter. The first rows of a column come from a page
// without cookie. A page read for a get-next is reused by the get-nexts that
// follow within the reply cache's 100 ms, so a get-bulk or a walk reads a
// table page by page instead of row by row.
//
// Columns read the bus object (a field, a computation or a constant) and are
// walked column by column, rows in id order. A column may be writable: a SET
// sends CMD_SETOBJ with STD_ID and the fields the column makes.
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
  // Writable columns: the fields of the CMD_SETOBJ for value `v` of row
  // `row`; an error status when the value cannot be taken.
  function<unsigned(const zl::message& row, const SnmpValue& v, zl::message& out)> toMessage;
};

// Column helpers over one bus object.
namespace col {
// A u32 field (absent: 0) with the given tag.
MibColumn u32(unsigned char tag, uint32_t field);
// The low 32 bits of a u64 field (absent: 0).
MibColumn low32(unsigned char tag, uint32_t field);
// A u64 field as Counter64.
MibColumn counter64(uint32_t field);
// A string field as OCTET STRING (absent: empty).
MibColumn text(uint32_t field);
// A bytes field as OCTET STRING; `fixed` > 0: exactly that many octets
// (cut or zero-filled).
MibColumn bytes(uint32_t field, unsigned fixed = 0);
// A bool field as TruthValue (1 true, 2 false).
MibColumn truth(uint32_t field);
MibColumn constant(const SnmpValue& v);
MibColumn computed(unsigned char tag, function<SnmpValue(const zl::message&)> f);
}  // namespace col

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
  // Fields sent with every get-all (STD_FLAGS is 5 unless given here).
  void setRequestFields(const zl::message& m) { base_ = m; }
  // Objects for which `keep` is false are no rows of the table.
  void setFilter(function<bool(const zl::message&)> keep) { keep_ = keep; }

  bool get(const Oid& suffix, SnmpValue& out) override;
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override;
  unsigned checkSet(const Oid& suffix, const SnmpValue& v) override;
  unsigned set(const Oid& suffix, const SnmpValue& v) override;

 private:
  // One page of at most `limit` objects from bus id `cookie` on (fromStart:
  // from the first). *next: the cookie of the following page (none: false).
  bool fetch(bool fromStart, uint32_t cookie, unsigned limit, vector<zl::message>& rows, bool* more,
             uint32_t* next, bool* notFound);
  // The first row after bus id `id` (or the first of all).
  bool rowAfter(bool fromStart, uint32_t id, zl::message& row);
  // The row with bus id `id`.
  bool rowAt(uint32_t id, zl::message& row);
  bool kept(const zl::message& row) const { return !keep_ || keep_(row); }

  SnmpLooper* agent_;
  vector<uint32_t> path_;
  uint32_t offset_;
  zl::message base_;
  function<bool(const zl::message&)> keep_;
  map<uint32_t, MibColumn> columns_;

  // The last page a get-next read: its rows, from where it started, whether
  // the table goes on after it, and when it was read (jiffies).
  vector<zl::message> page_;
  bool pageFromStart_ = false;
  uint32_t pageCookie_ = 0;
  bool pageMore_ = false;
  uint32_t pageNext_ = 0;
  uint32_t pageAt_ = 0;
  bool pageValid_ = false;
};

// A scalar holding the row count of a bus table (CMD_GETCOUNT with the
// table's request fields); no value while the service does not answer.
ScalarNode* countScalar(const Oid& oid, unsigned char tag, SnmpLooper* agent, const vector<uint32_t>& path,
                        const zl::message& fields = zl::message());
// A scalar from one field of a bus record (CMD_GET with STD_FLAGS `flags`);
// a service that does not answer reads as an empty record.
ScalarNode* recordScalar(const Oid& oid, unsigned char tag, SnmpLooper* agent, const vector<uint32_t>& path,
                         uint32_t flags, function<SnmpValue(const zl::message&)> value);
