// The service's clocks. Uptime: a 64-bit count of bus jiffies (100 per
// second) whose wraps are counted, in seconds, kept as signed 32-bit values
// in the rings. Wall time: local wall-clock seconds, UTC (zl::wallTime,
// which tests can move) plus the zone's offset at that moment (tm_gmtoff),
// so the calendar of the time axis needs no zone. Recording: no sample is
// written before the global clock check at start has passed.
#pragma once

#include <stdint.h>

namespace graphing {

// Uptime seconds now (low 32 bits, signed).
int32_t uptimeNow();
// Local wall-clock seconds now.
int32_t wallNow();

bool recordingEnabled();
void setRecording(bool on);

}  // namespace graphing
