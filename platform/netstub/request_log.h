// The record of the requests the service answers without a kernel behind
// them (power requests, status reports, packing lists, writes to the tables
// kept in memory): one line per request appended to
// rootPath("/ram/netstub/requests"):
//   <handler> <command> <hex of the flattened request without system keys>
// so that tests read back what the services asked for.
#pragma once

#include "platform/qmsg/message.h"

namespace netstub {

void recordRequest(unsigned handler, unsigned cmd, const zl::message& req);

}  // namespace netstub
