// The packet engine's ioctl records (kernel/include/morvane_ioctl.h) and
// the builder's stream check, as the generator uses them.
#pragma once

#include "morvane_build.h"
#include "morvane_ioctl.h"

namespace pgen {

const unsigned MAX_STREAM_SLOTS = MORVANE_MAX_STREAMS;

}  // namespace pgen
