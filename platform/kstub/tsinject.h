// tsinject: the stand-in of the touch-screen driver "/dev/ts" (device seam,
// device.h). Reads of the device return 4-byte samples {u16 x, u16 y},
// little-endian; (0, 0) is a pen-up.
//
//   tsinject [--period MS]
//
// Gestures come as lines on standard input, in panel coordinates, each
// turned into raw samples through raw = 20 * v + 100 and written to every
// opening of the device MS milliseconds apart (default 15):
//   tap X Y                  a sample at (X, Y), then a pen-up
//   drag X0 Y0 X1 Y1 N       a sample at the start, N more evenly spaced to
//                            the end, then a pen-up
//   swipe X0 Y0 X1 Y1        a drag with N = 6
//   rawtap RX RY             a sample of raw values, then a pen-up
//   raw HEX                  the bytes as given, at once (partial samples)
// After the last sample of a line "done N" (N = lines done so far) is
// printed on standard output. Samples wait while nobody has the device open.
#pragma once

#include <stdint.h>

namespace kstub {

inline uint16_t tsRaw(int v) { return uint16_t(20 * v + 100); }

}  // namespace kstub
