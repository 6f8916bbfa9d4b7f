// Which set-up modes the router offers, from its interfaces: bit i of the
// capability bitmap is mode i (1 to 18).
#pragma once

#include <stdint.h>

#include <map>

#include "platform/qmsg/message.h"

namespace brisconf {

// `ifaces`: the interface mirror's objects (types 1, 12, 35, 58, 62, 68 in
// u32 0x10001). `lteKit`: the device is sold as an LTE kit, so it counts as
// having an LTE interface before one shows up.
uint32_t computeCapsOf(const std::map<uint32_t, zl::message>& ifaces, bool lteKit);

// The LTE-kit question: the factory parameter "defconfLte" is "us" or "eu",
// or the market name carries the LTE-kit marker.
bool isLteKit();

}  // namespace brisconf
