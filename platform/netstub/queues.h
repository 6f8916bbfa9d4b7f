// netstub::QueueTable: the queues [20,9]. When interfaces of the namespace
// have shaping classes (tc: htb, hfsc, drr, qfq, ets, cbq, prio), the table
// lists them, read from the kernel at each CMD_GETALL and CMD_GETOBJ:
//   string 2 name "<interface>/<major>:<minor>", u64 200 bytes sent (Out),
//   u64 300 (In, always 0: a class shapes one direction), STD_DYNAMIC false;
// ids stay with their class while the process runs; writes are refused then.
// Without such classes it is a memory table (memory_tables.h) that takes
// the writes.
#pragma once

#include "core/tree.h"
#include "platform/netstub/memory_tables.h"
#include "platform/netstub/rtnl.h"

namespace netstub {

class LinkTable;

class QueueTable : public MemoryTable {
 public:
  QueueTable(Rtnl& requests, const LinkTable& links);

  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdGetCount(const zl::message& req) override;

 private:
  // The kernel's shaping classes as records (id order); false when none.
  bool readClasses(vector<zl::message>& out);

  Rtnl& rtnl_;
  const LinkTable& links_;
  map<uint64_t, unsigned> ids_;  // interface << 32 | class handle -> id
  unsigned nextId_ = 1;
};

}  // namespace netstub
