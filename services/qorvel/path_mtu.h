// The path MTU towards a server, from the packet engine's route lookups on
// /dev/morvane; 1500 when the device or the lookup is not there.
#pragma once

#include "core/addr.h"

namespace qorvel {

unsigned pathMtu(const IPAddr6& dst);

}  // namespace qorvel
