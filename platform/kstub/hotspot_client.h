// The hotspot kernel module's per-connection client record:
// getsockopt(client socket, IPPROTO_IP, 89, 16-byte buffer) whose first word
// holds the connection's original IPv4 destination (network order) on input.
//
// A stock kernel has no option 89 (ENOPROTOOPT). Then the stand-in answers
// from the table at rootPath("/ram/kstub/hotspot-clients") that tests fill:
// one client a line,
//   <client IPv4> <flags> <server id> <redirect IPv4 or 0> <redirect port> <https servlet>
// numbers in decimal or 0x-hexadecimal; '#' starts a comment. A client is
// found by the connection's peer address (an IPv4-mapped IPv6 peer counts as
// its IPv4 address).
#pragma once

#include <stdint.h>

namespace kstub {

struct HotspotClient {
  uint32_t flags;         // low byte: the flag byte; bit 8 is tested too
  uint32_t serverId;      // the client's hotspot server
  uint32_t redirectAddr;  // IPv4, network order; 0 none
  uint16_t redirectPort;  // host order; 0 none
  uint16_t httpsServlet;  // servlet number for connections to port 443
};
static_assert(sizeof(HotspotClient) == 16, "the kernel's record is 16 bytes");

constexpr int IP_HOTSPOT_CLIENT = 89;

// 0 with *out filled, or -1 with errno (ENOENT: the stand-in does not know
// the client; ENOPROTOOPT: neither the kernel nor a table).
int hotspotClient(int fd, uint32_t origDst, HotspotClient* out);

}  // namespace kstub
