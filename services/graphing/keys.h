// Bus interface of the graphing service (service 164): its handler numbers,
// the numbered commands the graph servlet sends to the data and rule
// handlers, and the keys of their requests and replies.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

namespace graphing {

const unsigned SERVICE = 164;

// Handler numbers.
enum Handler : unsigned {
  H_QUEUE_DATA = 1,   // QIODataCircle: queue traffic
  H_QUEUE_RULES = 2,  // QConfBox
  H_IFACE_RULES = 3,  // IConfBox
  H_IFACE_DATA = 4,   // IIODataCircle: interface traffic
  H_CM_RULES = 5,     // CMConfBox
  H_CM_DATA = 6,      // CMDataCircle: CPU (item 1), memory (2), disk (3)
  H_VT_RULES = 7,     // VTConfBox
  H_VOLT_DATA = 8,    // VTDataCircle: voltage holder
  H_TEMP_DATA = 9,    // TMPDataCircle: temperature holder
  H_MAIN = 10,        // MainConfBox settings
  H_CONF_BOX = 12,
  H_DATA_BOX = 13,
  H_SERVLET = 100,
  H_ASSETS = 101,     // /graph.css, /favicon.png, /favicon.svg
};

// Numbered commands (SYS_CMD) sent by the servlet.
enum Command : uint32_t {
  C_QUEUE_NAMES = 1,    // H_QUEUE_RULES: K_CLIENT, STD_NEXTID -> K_NAMES, K_NAME_COUNT, STD_NEXTID
  C_QUEUE_RING = 2,     // H_QUEUE_DATA: K_RING_NAME, K_RING_INDEX, K_CLIENT -> ring data
  C_QUEUE_STATS = 3,    // H_QUEUE_DATA: K_STAT_NAME, K_CLIENT -> statistics
  C_IFACE_NAMES = 4,    // H_IFACE_RULES: K_CLIENT -> K_NAMES, K_NAME_COUNT
  C_IFACE_RING = 5,     // H_IFACE_DATA
  C_IFACE_STATS = 6,    // H_IFACE_DATA
  C_CM_ACCESS = 7,      // H_CM_RULES: K_CLIENT -> K_ACCESS
  C_CPU_RING = 8,       // H_CM_DATA, item 1
  C_CPU_STATS = 9,
  C_MEM_RING = 10,      // item 2
  C_MEM_STATS = 11,
  C_DISK_RING = 12,     // item 3
  C_DISK_STATS = 13,
  C_HEALTH_ACCESS = 14, // H_VT_RULES: K_CLIENT -> K_ACCESS
  C_VOLT_RING = 15,     // H_VOLT_DATA
  C_VOLT_STATS = 16,
  C_TEMP_RING = 17,     // H_TEMP_DATA
  C_TEMP_STATS = 18,
};

// Reply codes in K_RING_COUNT, K_STAT_STATUS and K_ACCESS.
const uint32_t R_FOUND = 0;  // K_STAT_STATUS of a statistics reply
const uint32_t R_BAD_RING = 0xffffffffu;   // -1: ring index outside 1..4
const uint32_t R_NO_OBJECT = 0xfffffffeu;  // -2: no such queue/interface
const uint32_t R_NO_ACCESS = 0xfffffffdu;  // -3: client not allowed
const uint32_t R_ALLOWED = 1;              // K_ACCESS when allowed

// Request keys.
constexpr zl::addr6_id K_CLIENT(111);       // client address (IPv4 as mapped IPv6)
constexpr zl::string_id K_RING_NAME(212);   // object name of a ring request
constexpr zl::u32_id K_RING_INDEX(213);     // 1 day, 2 week, 3 month, 4 year

// Name lists.
constexpr zl::u32_id K_NAME_COUNT(121);
constexpr zl::u32_id K_ACCESS(121);
constexpr zl::string_array_id K_NAMES(123);

// Ring data reply.
constexpr zl::u32_id K_RING_COUNT(2211);    // samples, or R_BAD_RING / R_NO_OBJECT / R_NO_ACCESS
constexpr zl::u32_id K_RING_SERIES(2212);
constexpr zl::u32_id K_RING_WALL(2213);     // local wall time of the last update
constexpr zl::u32_id K_RING_TYPE(2214);     // 0 bits/s, 1 bytes, 2 percent, 3 degrees, 4 volts
constexpr zl::u32_id K_RING_EXT(2215);      // extension records (traffic), when not 0
constexpr zl::u32_array_id K_RING_DATA(2221);  // records: local wall time, values...
constexpr zl::u32_id K_TOTAL(3220);         // memory/disk size, in K_SCALE units
// Memory and disk come from the system service in KiB and are kept so: their
// ring data, statistics and total are in units of K_SCALE bytes (1024), in
// both the ring data reply and the statistics reply. Absent: 1. The pages and
// graphs show value x K_SCALE bytes.
constexpr zl::u32_id K_SCALE(2216);

// Statistics reply.
constexpr zl::u32_id K_PAGE_REFRESH(4);
constexpr zl::u32_id K_STAT_STATUS(3201);
constexpr zl::u32_id K_STAT_WALL(3202);
constexpr zl::u32_id K_STAT_SERIES(3203);
constexpr zl::u32_id K_STAT_UNIT(3204);
constexpr zl::string_array_id K_STAT_SHORT(3205);
constexpr zl::string_array_id K_STAT_LEGEND(3206);
constexpr zl::string_id K_STAT_NAME(3002);
// Per ring r (1..4): max, average, current, one element per series.
constexpr zl::u64_array_id statKey(unsigned ring, unsigned what /*1 max, 2 avg, 3 cur*/) {
  return zl::u64_array_id(3521 + 100 * ring + (what - 1));
}
// Queue extras.
constexpr zl::u64_id K_Q_MAX_TOTAL(3211), K_Q_MAX_IN(3212), K_Q_MAX_OUT(3213);
constexpr zl::u64_id K_Q_LIMIT_TOTAL(3311), K_Q_LIMIT_IN(3312), K_Q_LIMIT_OUT(3313);
constexpr zl::addr6_id K_Q_DST(3411);
constexpr zl::u32_id K_Q_DST_LEN(3412);
constexpr zl::message_array_id K_Q_SOURCES(3511);  // each {addr6 1, u32 2}

// Unit types (K_RING_TYPE / K_STAT_UNIT).
enum Unit : uint32_t { U_BITS = 0, U_BYTES = 1, U_PERCENT = 2, U_DEGREES = 3, U_VOLTS = 4 };

}  // namespace graphing
