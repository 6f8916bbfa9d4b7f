// Tables of the MIB tree whose row index is made of the rows' own values
// (not the bus id alone), answered in index order from a sorted copy of the
// owners' tables.
//
// The copy is read whole once (page by page) and then kept between
// requests: the node subscribes to each source's change notices, and a
// notice naming objects has just those objects read again at the next
// request (a notice without a list, a source that failed or whose service
// went away has the source read whole again). As a safety net a source is read whole again when its
// copy is kMaxCopyAge ticks old. The copy says where a row is; its values
// come from the owner: a GET asks for the key row only once the row is
// older than the reply cache's 100 ms, a get-next for a page of objects
// from the row it answers on once that row is 1 s old, so a walk or
// get-bulk over a table whose rows come in id order reads a page per 128
// rows, and a walk column by column does not read the table per column. A row the
// owner no longer has (or that now has another index) is dropped from, or
// moved within, the copy. Rows made without a service are computed again
// once 100 ms old.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/snmp/mib_table.h"

class SortedTableNode : public MibNode {
 public:
  static const unsigned kMaxCopyAge = 6000;  // ticks: 60 s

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
  enum : int { COMPUTED = -1 };
  struct Row {
    Oid index;
    zl::message obj;
    int source;      // index in sources_, or COMPUTED
    uint32_t id;     // the object's bus id
    uint32_t at;     // jiffies when its values were read
  };
  struct Source {
    vector<uint32_t> path;
    zl::message fields;
    RowOf row;
    bool rowIsObject = false;  // rows are the objects themselves
    bool valid = false;     // the copy holds this source's rows
    bool watched = false;   // registered for its notices
    uint32_t readAt = 0;    // jiffies of the last whole read
    map<uint32_t, Oid> byId;  // bus id -> index of its row
    map<uint32_t, bool> dirty;  // ids a notice named since
  };

  // The copy brought up to date (whole reads, notices, computed rows);
  // the time it was up to date at (jiffies).
  uint32_t update();
  // Reads source `s` whole into the copy; false when its service does not answer.
  bool readWhole(unsigned s);
  // Drops every row of source `s`.
  void dropSource(unsigned s);
  // Takes object `o` of source `s` (null: the object `id` is gone), read
  // at `now`.
  void apply(unsigned s, uint32_t id, const zl::message* o, uint32_t now);
  // Reads up to `limit` objects of source `s` from bus id `id` on and takes
  // them; false when the service failed (the source is read again later).
  bool refresh(unsigned s, uint32_t id, unsigned limit);
  void notice(unsigned s, const zl::message& n);
  // The first row with `index` (or rows_.size()).
  unsigned find(const Oid& index) const;
  // The first row after `index`.
  unsigned after(const Oid& index) const;
  unsigned after(const uint32_t* index, unsigned len) const;
  static bool isIndex(const Row& r, const uint32_t* index, unsigned len);
  // The row at `suffix` (column and index), its values fresh, and its
  // column, or null.
  const zl::message* rowFor(const Oid& suffix, MibColumn** column);

  SnmpLooper* agent_;
  vector<Source> sources_;
  vector<Computed> computed_;
  map<uint32_t, MibColumn> columns_;
  Store store_;
  vector<Row> rows_;  // in index order (ties: the order read)
  unsigned last_ = 0;  // the row a get-next answered last
  uint32_t computedAt_ = 0;
  bool computedValid_ = false;
};
