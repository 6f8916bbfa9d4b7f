// Packet hooks: frames that the platform diverts to a program, read from a
// packet receiver on every interface, and sent back out through it.
//
// Hook 2 takes the IPv4 UDP datagrams to port 5678 (first fragments and
// unfragmented ones), whatever the link layer. A send is a buffer of the
// kernel interface index (u32, host order) followed by the whole frame as
// the interface carries it (with its Ethernet header on Ethernet).
#pragma once

#include <sys/types.h>

#include "platform/qmsg/packet.h"

namespace zl {

// A listener for hook `hook`; null with errno EINVAL for an unknown hook,
// or with the socket's errno.
PacketReceiver* createPacketHookListener(ThinRunner& runner, function<void(const PacketEvent&)> cb, unsigned hook);

// Sends "u32 ifindex + frame" (len bytes in all) through a hook listener.
// -1 with errno EINVAL when len holds no frame.
ssize_t sendHooked(PacketReceiver& listener, const void* buf, unsigned len);

}  // namespace zl
