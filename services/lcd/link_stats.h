// The kernel's link counters over rtnetlink: the 32-byte RTM_GETLINK request
// of one interface, the walk over a reply buffer, and the sample (the
// deltas of two readings) that goes to the graphs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/function.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace lcd {

// IFLA_STATS64's first four counters, in the kernel's order.
struct LinkCounters {
  uint64_t rxPackets = 0;
  uint64_t txPackets = 0;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

// The request for one kernel index: netlink header {32, RTM_GETLINK,
// NLM_F_REQUEST, 0, 0}, interface header {family 0, index, change ~0}.
vector<unsigned char> linkRequest(int index);

// Makes the netlink socket's receive buffer large enough for the replies
// of one second's batch (256 interfaces and more).
void sizeReplyBuffer(int fd);

// Walks a buffer of netlink messages: every RTM_NEWLINK of family 0 with
// an IFLA_STATS64 attribute gives (index, counters). An ENOBUFS error event
// sets *enobufs. Messages and attributes that do not fit are not read.
// Returns the number of counter sets found.
size_t walkLinkReplies(const unsigned char* buf, size_t len, function<void(int, const LinkCounters&)> cb,
                       bool* enobufs);

// The last reading of an interface.
struct LastCounters {
  bool have = false;
  LinkCounters c;
};

// The sample of a new reading {u64 0 transmitted bits, u64 1 received
// bits, u32 2 transmitted packets, u32 3 received packets}. The counters are
// 64-bit: one that went down was reset, and that reading only becomes the
// base of the next (false, no sample); so does the first reading.
bool computeSample(LastCounters& last, const LinkCounters& now, zl::message& sample);

}  // namespace lcd
