// Queries on objects of the interface mirror shared by the modules.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

namespace brisconf {

// Interface lists are numbered from 0x2000000; an interface's u32 array
// 65596 is a bit array of the lists it belongs to (bit n of word n / 32 =
// list 0x2000000 + n). A list beyond the array: not a member.
bool inList(const zl::message& iface, uint32_t listId);

}  // namespace brisconf
