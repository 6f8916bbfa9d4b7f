/*
 * Turns raw counters and timestamp units into nanoseconds and into the short texts shown for times
 * and loss; a zero rate or zero transmit count gives 0 instead of a division by zero.
 */
#include "services/packetgen/time_text.h"

#include "platform/qmsg/format.h"

namespace pgen {

string timeText(uint64_t ns) {
  double t = double(ns);
  if (ns == 0) return string("0");
  // The # flag keeps trailing zeros: 1500 ns becomes "1.50us".
  if (ns < 1000ull) return zl::str("%#.3Gns", t);
  if (ns < 1000000ull) return zl::str("%#.3Gus", t / 1e3);
  if (ns < 1000000000ull) return zl::str("%#.3Gms", t / 1e6);
  if (ns < 1000000000000ull) return zl::str("%#.3Gs", t / 1e9);
  return zl::str("%#.3GKs", t / 1e12);
}

uint64_t bucketsNs(uint64_t n, unsigned shift, uint64_t rate) {
  uint64_t perMs = rate / 1000;
  if (!perMs) return 0;
  return (n << (shift & 63)) * 1000000ull / perMs;
}

uint64_t latencyNs(uint64_t v, uint64_t rate) {
  if (!rate) return 0;
  // The 128-bit product cannot overflow before the division.
  return uint64_t((unsigned __int128)v * 1000000000ull / rate);
}

string lossText(uint64_t tx, uint64_t rx) {
  // The signed difference makes surplus packets a negative loss: 100 sent and 101 received give
  // -1.
  double v = tx ? double(int64_t(tx - rx)) * 100.0 / double(tx) : 0.0;
  if (v >= 0 && v <= 0.00001) return string(" 0.000%");
  if (v >= -0.00001 && v < 0) return string("-0.000%");
  string text = zl::str("%# 3.3F%%", v);
  double a = v < 0 ? -v : v;
  if (a < 100) return (a >= 10 ? string(" ") : string("  ")) + text;
  return text;
}

}  // namespace pgen
