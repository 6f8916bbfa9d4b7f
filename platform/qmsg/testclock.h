// The test clock: an offset that tests put on the program's clocks so that
// days of timers run in seconds.
//
// Only when the environment variable ZL_TEST_CLOCK names a file does a
// program read it: two little-endian int64 words, the offset in
// milliseconds added to the monotonic clock (zl::getJiffies and the
// runner's timers) and the offset in seconds added to the wall clock
// (zl::wallTime). The file is mapped once and read at every clock reading,
// so a test moves the clocks of a running program by rewriting it. Without
// the variable (or with a missing or short file) both offsets are 0.
// Bus request time-outs and connection idle limits stay on the real clock.
#pragma once

#include <stdint.h>
#include <time.h>

namespace zl {

// True when this process follows a test clock file.
bool testClockActive();
// The current offsets (0 when not active).
int64_t testClockMonoMs();
int64_t testClockWallSec();

// Wall-clock seconds: time() plus the wall offset.
time_t wallTime();

// Test side: writes both offsets to the clock file (created with mode 0600
// when missing). False on a write error.
bool setTestClock(const char* path, int64_t monoMs, int64_t wallSec);

}  // namespace zl
