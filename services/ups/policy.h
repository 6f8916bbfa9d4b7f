// The power policy of a UPS on battery: when the router powers down (after
// the offline time of key 19, when the run time falls to the minimum of key
// 33, or on a USB UPS's own low-battery event when neither is set), the
// power-state file naming the UPS, and the power-down request to the
// system service [24].
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace ups {

class Ups;

// Seconds left before the power-down, RUNTIME_NONE when no limit applies.
// With `print` the check is printed.
uint32_t runtimeLeft(const Ups& u, bool print);
// Runs the power-down when its condition holds: without `lowBattery` when
// the time left is 0; with it (a USB below-capacity event) only when no
// limit is configured and the UPS is on battery.
void powerAction(Ups& u, bool lowBattery);
// The one line of the power-state file for the UPS.
string powerLine(const Ups& u);

}  // namespace ups
