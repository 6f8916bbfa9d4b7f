// The speed of an Ethernet interface as the kernel's driver reports it
// (ethtool link settings), as the rate code of field 1102.
#pragma once

#include "core/string.h"

namespace netstub {

// The rate code of the interface `name`: 1 to 10 for 10 and 100 Mbit/s, 1,
// 2.5, 5, 10, 25, 40, 50 and 100 Gbit/s; 0 when the driver reports no speed
// (or one without a code).
unsigned linkRateCode(const string& name);

}  // namespace netstub
