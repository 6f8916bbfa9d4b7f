// Route lookups of the engine stand-in: the kernel's output route (a UDP
// flow from src to dst) asked over rtnetlink in the stand-in's network
// namespace, as `ip route get` asks it.
#pragma once

#include "morvane_ioctl.h"

namespace kstub {

// 0, or -EINVAL when there is no route.
int morvaneRoute4(morvane_route_parameters& r);
int morvaneRoute6(morvane_route6_parameters& r);

}  // namespace kstub
