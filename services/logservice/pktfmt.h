// The packet-log formatter: turns one packet-log record (the header that the
// firewall's log module puts before a logged packet, then the packet) into the
// text line that the logging service routes.
//
// Record layout (u32 fields in host byte order, ports in network order):
//   0 length (header included)  4 rest of the netlink header
//  16 input ifindex   20 output ifindex   24 priority (low 16 before, high after)
//  28 prefix[32] NUL-terminated           60 link kind (0 Ethernet, 1 IPv4, else IPv6)
//  61 source MAC[6]   68 input bridge port (i32, -1 none)   72 output bridge port
//  76 packet mark in bits 12..23           80 connection-state bits
//  84 NAT flag        88 S2[16] 104 S1[16] 120 D2[16] 136 D1[16]
// 152 port S1  154 port S2  156 port D1  158 port D2     160 connection mark
// 164 the packet, as much of it as was captured
//
// Every read of the packet is bounded by the captured bytes: a header that the
// capture cut short reads as "(incomplete header)", never past the record.
#pragma once

#include "core/function.h"
#include "core/string.h"

namespace logsvc {

constexpr unsigned PKT_HEADER_LEN = 164;
// Largest datagram of the packet-log channel.
constexpr unsigned PKT_DATAGRAM_MAX = 4096;

// Where the formatter gets names from. Each lookup returns false when the
// number has no name.
class PacketNames {
 public:
  virtual ~PacketNames() = default;
  virtual bool ifName(unsigned index, string& name) const = 0;
  virtual bool packetMarkName(unsigned mark, string& name) const = 0;
  virtual bool connMarkName(unsigned mark, string& name) const = 0;
};

// Formats one record of `len` bytes. False (and no line) when the record is
// shorter than its fixed header.
bool formatPacketRecord(const unsigned char* rec, unsigned len, const PacketNames& names, string& line);

// Walks one datagram of 4-byte aligned records and calls `onRecord` with each
// complete one. A length below 16 or beyond the received bytes ends the walk.
void walkPacketDatagram(const unsigned char* data, unsigned len,
                        const function<void(const unsigned char*, unsigned)>& onRecord);

}  // namespace logsvc
