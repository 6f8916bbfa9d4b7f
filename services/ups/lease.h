// The serial-port lease: channel 0 of a port of the serial-port manager,
// taken with command 1 on [52,1] and given back with command 2, both as
// waiting exchanges of 6000 ms.
#pragma once

#include <stdint.h>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/message.h"

namespace ups {

// The manager's reply: an error reply when the port cannot be had, else
// string field 8 holds the device path.
zl::message acquirePort(zl::Handler& bus, uint32_t port);
void releasePort(zl::Handler& bus, uint32_t port);

}  // namespace ups
