// The tables kept in memory.
#include "platform/netstub/memory_tables.h"

#include "platform/netstub/request_log.h"
#include "platform/qmsg/keys.h"

namespace netstub {

// Serves the listed handler numbers from memory, with the toolbox table doing the work. The
// overrides pass a request to recordRequest first and then to AMap, so one that AMap refuses has
// been recorded too.
const unsigned MEMORY_TABLES[] = {3, 8, 9, 12, 13, 14, 31, 35, 48, 90, 91, 102, 107};
// Follows the list's length; main creates this many tables and pairs them with the numbers by
// position.
const unsigned MEMORY_TABLE_COUNT = sizeof MEMORY_TABLES / sizeof MEMORY_TABLES[0];

MemoryTable::MemoryTable() : AMap(nullptr, 1, 0xfffffff6u) {}

zl::message MemoryTable::cmdAddObj(const zl::message& req) {
  recordRequest(handlerId(), CMD_ADDOBJ, req);
  return AMap::cmdAddObj(req);
}

zl::message MemoryTable::cmdSetObj(const zl::message& req) {
  recordRequest(handlerId(), CMD_SETOBJ, req);
  return AMap::cmdSetObj(req);
}

zl::message MemoryTable::cmdRemoveObj(const zl::message& req) {
  recordRequest(handlerId(), CMD_REMOVEOBJ, req);
  return AMap::cmdRemoveObj(req);
}

zl::message MemoryTable::cmdUnknown(const zl::message& req, unsigned cmd) {
  recordRequest(handlerId(), cmd, req);
  return AMap::cmdUnknown(req, cmd);
}

}  // namespace netstub
