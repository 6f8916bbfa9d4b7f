// The ring data and statistics replies the data handlers give the servlet.
#pragma once

#include "core/vector.h"
#include "services/graphing/circle.h"

namespace graphing {

// Export of ring `index` in wall-clock times: K_RING_DATA, K_RING_COUNT,
// K_RING_SERIES, K_RING_WALL, K_RING_TYPE, K_RING_EXT (when not 0); only
// K_RING_COUNT = R_BAD_RING for an index outside 1..4.
zl::message ringReply(const CircleItem& item, unsigned index, uint32_t type);

// K_PAGE_REFRESH, K_STAT_STATUS 0, K_STAT_WALL, K_STAT_SERIES, K_STAT_UNIT,
// the series names and the per-ring statistics (max, average, current).
zl::message statsReply(const CircleItem& item, uint32_t unit, const vector<string>& shortNames,
                       const vector<string>& legends);

// A reply holding only `key` = code.
zl::message codeReply(zl::u32_id key, uint32_t code);

// The client address of a servlet request (K_CLIENT; :: when absent).
IPAddr6 clientOf(const zl::message& req);

}  // namespace graphing
