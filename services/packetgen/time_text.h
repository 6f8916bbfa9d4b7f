// Texts of the statistics: times (latencies, histogram ranges) and loss.
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace pgen {

// "0", "%#.3Gns", "%#.3Gus", "%#.3Gms", "%#.3Gs" or "%#.3GKs" of t ns.
string timeText(uint64_t ns);
// Nanoseconds of n histogram buckets at the shift and timestamp rate.
uint64_t bucketsNs(uint64_t n, unsigned shift, uint64_t rate);
// Nanoseconds of a latency value in timestamp units.
uint64_t latencyNs(uint64_t v, uint64_t rate);
// The loss of received against transmitted packets, " 0.000%" style.
string lossText(uint64_t tx, uint64_t rx);

}  // namespace pgen
