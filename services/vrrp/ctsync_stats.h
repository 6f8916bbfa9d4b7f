// The diagnostic counters of the running conntrack sync roles, answered at
// handler 2 with CMD_GET: STD_LIST holds one message per role:
//   1 string  instance name        2 u32  role (1 master, 2 backup)
//   3 u32     role state           4 be32 peer address
//   10-24 u64 bytes sent, records sent, bytes received, records received,
//             objects created, updated, deleted, netlink messages, netlink
//             overflows, lost records, out-of-order records, send failures,
//             bad records, round-trip total (ticks), oversized objects
//   30 u32[]  error numbers of failed kernel requests (backup)
//   31 u64[]  how often each failed
#pragma once

#include <stdint.h>

#include <string>

#include "platform/qmsg/handler.h"
#include "services/vrrp/ctsync_role.h"

namespace vrrp {

// What a role shows; the pointers stay valid while it is attached.
struct CtsyncRoleView {
  unsigned role = 0;  // 1 master, 2 backup
  const std::string* name = nullptr;
  const unsigned* state = nullptr;
  const uint32_t* peer4 = nullptr;
  const CtsyncCounters* counters = nullptr;
};

void ctsyncAttach(const void* owner, const CtsyncRoleView& v);
void ctsyncDetach(const void* owner);

// The reply described above.
zl::message ctsyncCounters();

class CtsyncStatsHandler : public zl::Handler {
 public:
  zl::message cmdGet(const zl::message& req) override { return ctsyncCounters(); }
};

}  // namespace vrrp
