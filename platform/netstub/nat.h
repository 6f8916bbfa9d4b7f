// The network service's NAT rules, handler 5.
#pragma once

#include "platform/qmsg/handler.h"

namespace netstub {

// The NAT rule table. With writable false (no root) the rules are kept and
// answered but never reach the kernel.
zl::Handler* makeNatHandler(bool writable);

}  // namespace netstub
