// netstub::QueueTable: the queues [20,9]. When interfaces of the namespace
// have shaping classes (tc: htb, hfsc, drr, qfq, ets, cbq, prio), the table
// lists them, read from the kernel at each CMD_GETALL and CMD_GETOBJ:
//   string 2 name "<interface>/<major>:<minor>", u64 200 bytes sent (Out),
//   u64 300 (In, always 0: a class shapes one direction), STD_DYNAMIC false;
// ids stay with their class while the process runs; writes are refused then.
// Class changes seen on the event socket (kernel_sync.h) are announced with
// CMD_NOTIFY: the record of a class added or changed, {STD_ID, STD_REMOVED
// = 1} for one gone (also with its qdisc or interface); one notice per read
// of the event socket.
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

  // Takes the classes present at start as known (no notice for them).
  void start();
  // Traffic control changed (Rtnl::Events::tc); announced by flushNotices.
  void classChanged(const TcClass* changed);
  // Reads the classes again after changes and announces the difference.
  void flushNotices();

 private:
  // The kernel's shaping classes as records (id order); false when none.
  bool readClasses(vector<zl::message>& out);
  // The same, by interface << 32 | class handle.
  void readByKey(map<uint64_t, zl::message>& out);

  Rtnl& rtnl_;
  const LinkTable& links_;
  map<uint64_t, unsigned> ids_;  // interface << 32 | class handle -> id
  unsigned nextId_ = 1;
  set<uint64_t> known_;    // classes announced (or present at start)
  set<uint64_t> changed_;  // classes the kernel reported changed since the last flush
  bool dirty_ = false;
};

}  // namespace netstub
