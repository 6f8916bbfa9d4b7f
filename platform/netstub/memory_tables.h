// netstub::MemoryTable: a table kept in memory for the network service's
// tables that no kernel state backs here (queues [20,9] without tc, ARP
// [20,8], [20,12], [20,13]/[20,14], address lists [20,35]/[20,48], [20,3],
// [20,31], [20,90], [20,91], [20,102], [20,107]): empty at start; add, set
// and remove are answered by the toolbox table (with its CMD_NOTIFY
// notices) and recorded (request_log.h).
#pragma once

#include "platform/qbox/amap.h"

namespace netstub {

class MemoryTable : public AMap {
 public:
  MemoryTable();
  zl::message cmdAddObj(const zl::message& req) override;
  zl::message cmdSetObj(const zl::message& req) override;
  zl::message cmdRemoveObj(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
};

// The handler numbers served by MemoryTable.
extern const unsigned MEMORY_TABLES[];
extern const unsigned MEMORY_TABLE_COUNT;

}  // namespace netstub
