// The request templates of [20,0]: a get-all or a subscription filter that
// carries u32 0x10001 selects the records of that kind; u32 0x10002 with the
// mask u32 0x10011 selects the records whose 0x10002 equals it under the
// mask (without a mask the value is its own mask, so 0 selects every record
// and 2 the records with bit 2).
#pragma once

#include "platform/qmsg/message.h"

namespace netstub {

bool matchesTemplate(const zl::message& tmpl, const zl::message& record);

}  // namespace netstub
