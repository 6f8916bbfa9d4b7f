// The log text of a failed ioctl.
#pragma once

#include "core/string.h"

namespace zl {

// "<prefix><name> failed: <strerror(err)> (<err>)", e.g.
// "MORVANE_IOCTL_GET failed: Invalid argument (22)".
string ioctlErrorStr(const char* prefix, const char* name, int err);

}  // namespace zl
