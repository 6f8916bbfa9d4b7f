// What the wireless modules share about a radio of the interface mirror:
// the radio groups (band bit 0 set: group 1), the access-point and station
// groups of its mode (field 2002) and its type-61 twin.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "services/brisconf/mods/ports_mod.h"
#include "services/brisconf/mirror/objmap.h"

namespace brisconf {

namespace radio {

enum : uint32_t { NONE = 0xffffffffu };

const zl::u32_id MODE(2002);

// Mode 1 or 5.
inline bool apGroup(uint32_t mode) { return (mode & ~4u) == 1; }
// Modes 0, 6, 8, 9 and 10.
inline bool stationGroup(uint32_t mode) { return mode == 0 || mode == 6 || mode == 8 || mode == 9 || mode == 10; }
// Group 1: band bit 0 set.
inline bool group1(const zl::message& radio) { return (radioBands(radio) & 1) != 0; }
inline bool enabled(const zl::message& radio) { return !radio.get(STD_DISABLED, false); }

// The nested message (field 28680) of the radio's type-61 twin: the first
// type-61 interface with the radio's MAC (1001). Twins exist only while
// the [88,24] settings object has field 3 true; `settings` may be null.
const zl::message* twin(const ObjMap& type61, const ObjHolder* settings, const zl::message& radio);

}  // namespace radio

}  // namespace brisconf
