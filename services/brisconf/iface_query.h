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

namespace brisconf {

class ObjMap;
class ObjHolder;

// A radio's type-61 twin: while the wireless settings object ([88,24])
// has bool 3 true, the first interface of the type-61 mirror whose MAC
// (1001) equals the radio's. What is used of it is its nested message 28680;
// null when there is no twin (or the twin has no nested message).
const zl::message* radioTwin(const ObjMap& ifaces, const ObjMap& type61, const ObjHolder* settings88,
                             uint32_t radio);

// Radio mode (field 2002) in the access-point group: 1 and 5.
inline bool apGroupMode(uint32_t mode) { return (mode & ~4u) == 1; }

}  // namespace brisconf
