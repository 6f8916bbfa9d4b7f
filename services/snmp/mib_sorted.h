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

  SortedTableNode(const Oid& entry, SnmpLooper* agent, const vector<uint32_t>& path, const zl::message& fields,
                  IndexOf index);
  void addColumn(uint32_t number, const MibColumn& c) { columns_[number] = c; }

  bool get(const Oid& suffix, SnmpValue& out) override;
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override;

 private:
  struct Row {
    Oid index;
    zl::message obj;
  };
  // The rows in index order; false when the service does not answer.
  bool rows(const vector<Row>*& out);

  SnmpLooper* agent_;
  vector<uint32_t> path_;
  zl::message fields_;
  IndexOf index_;
  map<uint32_t, MibColumn> columns_;
  vector<Row> rows_;
  uint32_t readAt_ = 0;
  bool valid_ = false;
};
