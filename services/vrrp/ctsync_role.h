// What the conntrack sync master and backup share: the fixed parameters, the
// instance data a role starts with, the diagnostic counters and the UDP
// socket set-up (on-link: bound to the parent, TTL 255 out, 255 required in).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "core/addr.h"

namespace vrrp {

constexpr unsigned kSyncWindow = 256;
constexpr unsigned kAckLow = ((kSyncWindow / 2) + 15) / 16 * 16;  // 128
constexpr unsigned kAckHigh = kSyncWindow * 3 / 4;              // 192
constexpr int kNlRcvBuf = 4194304;
constexpr int kSyncSocketBuffer = 2 * 1024 * 1024;  // UDP receive buffer of both sides
constexpr unsigned kPollPeriod = 10;    // ticks
constexpr unsigned kHelloPeriod = 100;  // ticks
constexpr unsigned kLinkDown = 500;     // ticks
constexpr uint32_t kTimeoutExtra = 15;  // seconds
constexpr unsigned kGcPeriod = 500, kGcPeriodMore = 10, kGcBatch = 1000;
constexpr unsigned kRecordSizeDefault = 1472;
constexpr unsigned kRecordSizeMax = 8192;
constexpr unsigned kKernelLogGap = 1000;  // ticks between backup kernel-failure warnings

struct CtsyncConfig {
  std::string name;    // the instance's log prefix
  std::string parent;  // kernel name of the parent interface ("" = none)
  uint32_t own4 = 0, mask4 = 0, peer4 = 0;  // network order; peer 0 = unknown
  bool remoteSet = false;                   // peer4 is the configured remote-address
  IPAddr6 own6{}, peer6{};
  unsigned priority = 0;  // the entry's priority when the role started
};

struct CtsyncCounters {
  uint64_t bytesSent = 0, recordsSent = 0, bytesRecv = 0, recordsRecv = 0;
  uint64_t created = 0, updated = 0, deleted = 0, nlMessages = 0, nlOverflows = 0;
  uint64_t lost = 0, outOfOrder = 0, sendFailures = 0, badRecords = 0, rttTotal = 0;
  uint64_t oversize = 0;                // objects larger than a record can hold
  std::map<int, uint64_t> kernelErrors;  // backup: failed kernel requests by error number
};

// A non-blocking UDP socket on port 8275, bound to the parent, sending with
// TTL 255 and taking only TTL 255. -1 on failure (logged under `role`).
int openSyncSocket(const CtsyncConfig& c, const char* role, bool master);

// Reads one datagram from a sync socket. Returns its length, 0 when it was
// dropped (not sent with TTL 255, or cut by the buffer: *cut set), -1 when
// nothing is ready or on error (errno set).
ssize_t recvSync(int fd, uint8_t* buf, size_t cap, uint32_t* from4, bool* cut);

// Seconds of the uptime clock.
uint32_t ctNow();

}  // namespace vrrp
