// Bus numbers of the traffic generator `packetgen`: its handlers, commands
// and the fields of its records.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

namespace pgen {

// Handlers.
enum : unsigned {
  H_CONFIG = 1,
  H_STREAMS = 2,
  H_RAW_STATS = 3,
  H_STREAM_STATS = 4,
  H_PORT_STATS = 5,
  H_RAW_TEMPLATES = 6,
  H_LATENCY = 7,
  H_PORTS = 8,
  H_TEMPLATES = 9,
  H_IFACES = 100,
  H_ADDR4 = 101,
  H_ADDR6 = 102,
};

// Commands of handler 1.
enum : uint32_t {
  C_START = 1,
  C_STOP = 2,
  C_INJECT = 3,
  C_ROUTE4 = 4,
  C_ROUTE6 = 5,
  C_PCAP_START = 6,
  C_PCAP_STOP = 7,
  C_PCAP_STATUS = 8,
};

// Policy bits of the commands.
const unsigned POLICY_WRITE = 0x2200;
const unsigned POLICY_READ = 0x200;

// Device-mode byte whose switch enables the traffic generator (switch 21).
const unsigned MODE_BYTE = 11;

// Fields of the network service's interface records [20,0].
const zl::u32_id IF_FLAGS(0x10003);
const zl::u32_id IF_INDEX(0x10004);
const zl::string_id IF_KNAME(0x10005);
const zl::string_id IF_NAME(0x10006);
const zl::u32_id IF_L2MTU(0x10065);
const zl::u32_id IF_MTU(0x10069);
const zl::be32_id IF_ADDR(0x10020);
const uint32_t IF_ETHERNET = 0x40;

// The engine's limits.
const unsigned MAX_HEADER = 256;
const unsigned MAX_STREAMS = 50;
const unsigned FOOTER_LEN = 18;
const unsigned INJECT_MAX = 2048;
const unsigned BUCKETS = 64;

}  // namespace pgen
