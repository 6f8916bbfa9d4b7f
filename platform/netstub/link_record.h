// The [20,0] record of a kernel interface: its published fields (kind,
// names, MAC, MTU, flags, master and members, the rate code of an Ethernet
// link) and its counters.
#pragma once

#include "core/vector.h"
#include "platform/netstub/rtnl.h"
#include "platform/qmsg/message.h"

namespace netstub {

// The record of `link` without counters; `members` are the indexes of the
// links whose master it is. The record's id is the kernel index.
zl::message linkRecord(const LinkInfo& link, const vector<uint32_t>& members);
// Lays the counters over a record.
void addCounters(zl::message& record, const LinkStats& stats);

}  // namespace netstub
