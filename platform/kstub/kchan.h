// The platform's kernel log channels: the kernel log (netlink protocol 26)
// and the packet log (netlink protocol 5, the firewall's log module).
//
// openChannel tries the kernel's own protocol first. When the kernel does not
// have it (EPROTONOSUPPORT, as on a stock Linux kernel) and a stand-in is
// configured, the channel is one end of a local datagram socket pair that the
// stand-in writes records into, in the same formats the kernel uses:
//   kernel log: records {u32 topics[10] (0 ends the list), u32 n, n bytes of
//               text}, datagrams of at most 1024 bytes;
//   packet log: 4-byte aligned records of a 164-byte header and the packet,
//               datagrams of at most 4096 bytes.
// The stand-in's feeders run in the process's loop (zl::getRunner()):
//   kmsg        kernel log from /dev/kmsg (new lines from the open on), each
//               line with topics [level] where level is 1 info, 2 warning,
//               3 error, 4 critical, 5 debug;
//   kmsg=T      the same with topics [T, level];
//   nflog=G     packet log from the kernel's NFLOG group G (an nftables
//               "log group G" rule in this network namespace);
//   inject      a local datagram socket per channel at
//               rootPath("/ram/kstub/netlink<protocol>") (mode 0600) whose
//               datagrams are passed on as they are (tests).
// The words come from the environment variable OMB_KSTUB, else from the file
// rootPath("/zelu/etc/kstub"); blanks, commas or newlines separate them. A
// channel is configured when one of its feeders is named.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "core/string.h"

namespace kstub {

enum : int { KERNEL_LOG = 26, PACKET_LOG = 5 };
enum : unsigned { KERNEL_LOG_MAX = 1024, PACKET_LOG_MAX = 4096 };

struct Opened {
  enum Status {
    REAL,     // the kernel's netlink socket, bound to all groups
    STANDIN,  // the stand-in's socket pair end
    ABSENT,   // the kernel lacks the protocol and no stand-in is configured
    FAILED,   // socket or bind failed: `step` and `err` tell which and why
  };
  Status status = FAILED;
  int fd = -1;
  const char* step = "";  // "socket" or "bind"
  int err = 0;
};

// The stand-in configuration text (OMB_KSTUB, else the file).
string configText();

// Opens channel `protocol` (KERNEL_LOG or PACKET_LOG) non-blocking.
Opened openChannel(int protocol);

// Receives one datagram that the kernel (or the stand-in) sent. A datagram
// from any other netlink sender (port id not 0) is dropped and 0 returned, as
// is a read with nothing queued. -1 with errno on an error.
ssize_t recvKernel(int fd, void* buf, size_t len);

// Closes a channel and stops its stand-in feeders.
void closeChannel(int fd);

// Test side: the injector's socket path of a channel under the current root,
// and sending one datagram to it. inject returns false (errno set) when the
// injector is not there.
string injectorPath(int protocol);
bool inject(int protocol, const void* data, size_t len);

}  // namespace kstub
