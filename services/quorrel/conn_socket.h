// Sockets of the connection sources: the VRF-aware TCP socket on port
// 54321 and the prefix form of a peer's address.
#pragma once

#include <sys/socket.h>

#include "platform/qmsg/prfx.h"

constexpr unsigned PEER_LINK_PORT = 54321;

// An IPv6 stream socket (non-blocking) in routing table vrf; with port 0 as
// it is, else bound to [::]:port and listening. -1 (or the socket call's
// negative result) on failure.
int tcpSocket(unsigned vrf, unsigned port);
// The routing table of a prefix: its VRF number up to 1023, else 0xfffffffe.
unsigned sourceVrf(const Prfx& p);
// The peer's address as a prefix: IPv4 (also IPv4-mapped) /32, IPv6 /128
// with the interface of a link-local address; empty for other families.
Prfx prefixOfPeer(const sockaddr* sa, socklen_t len, unsigned vrf);
