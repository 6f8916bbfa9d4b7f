// The hardware address of a network device, by its kernel name.
#pragma once

#include "core/addr.h"

namespace zl {

// The device's MAC address; all zero when the device does not exist or has
// no Ethernet-style address.
MacAddr kernelGetMacAddr(const char* name);

}  // namespace zl
