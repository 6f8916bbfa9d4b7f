// Tables of the MIB tree whose row index is made of the rows' own values
// (not the bus id alone): the whole bus table is read page by page, each
// object gives its index (or is no row), and the rows are answered in index
// order. The rows read are reused within the reply cache's 100 ms, so a walk
// over several columns reads the table once.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/snmp/mib_table.h"

class SortedTableNode : public MibNode {
 public:
  // The index sub-identifiers of one object; false: the object is no row.
  typedef function<bool(const zl::message& row, Oid& index)> IndexOf;

  // One object of a source as a row: its index and the row record the
  // columns read (often the object itself); false: no row.
  typedef function<bool(const zl::message& obj, Oid& index, zl::message& row)> RowOf;
  // Rows made without a service (appended to `rows` as index and record).
  typedef function<void(vector<Oid>& index, vector<zl::message>& rows)> Computed;

  SortedTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path, const zl::message& fields,
                  IndexOf index);
  // A table of several sources (none given yet).
  SortedTableNode(const Oid& entry, SnmpLooper* agent);
  void addSource(const vector<uint32_t>& path, const zl::message& fields, RowOf row);
  void addComputed(Computed c) { computed_.push_back(c); }
  void addColumn(uint32_t number, const MibColumn& c) { columns_[number] = c; }
  // SETs: a column with a toMessage takes values (it checks them and says
  // which fields change); `store` writes them for one row and answers an
  // error status.
  typedef function<unsigned(const zl::message& row, const zl::message& fields)> Store;
  void setStore(Store s) { store_ = s; }

  bool get(const Oid& suffix, SnmpValue& out) override;
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override;
  unsigned checkSet(const Oid& suffix, const SnmpValue& v) override;
  unsigned set(const Oid& suffix, const SnmpValue& v) override;

 private:
  struct Row {
    Oid index;
    zl::message obj;
  };
  // The row at `suffix` (column and index) and its column, or null.
  const zl::message* rowFor(const Oid& suffix, MibColumn** column);
  // The rows in index order; false when no source answers.
  bool rows(const vector<Row>*& out);

  struct Source {
    vector<uint32_t> path;
    zl::message fields;
    RowOf row;
  };
  // Reads one source into rows_; false when its service does not answer.
  bool read(const Source& s);

  SnmpLooper* agent_;
  vector<Source> sources_;
  vector<Computed> computed_;
  map<uint32_t, MibColumn> columns_;
  Store store_;
  vector<Row> rows_;
  uint32_t readAt_ = 0;
  bool valid_ = false;
};
