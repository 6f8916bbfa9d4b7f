// The sockets of one VRRP instance: a raw socket bound to the parent
// interface that receives advertisements (IPv4 with the IP header, IPv6 with
// the hop limit), and the short-lived packet socket that sends a
// gratuitous ARP or neighbour advertisement on the parent.
#pragma once

#include <stddef.h>

#include "core/addr.h"
#include "core/string.h"

namespace vrrp {

constexpr size_t kReadMax = 1024;

// IPv4: protocol 112, or 51 with AH (auth 2); no socket (-1) for any other
// authentication value or on failure, printed after prefix.
int openSocket4(const string& prefix, const string& parentName, int parentIndex, unsigned primary, unsigned auth);
// IPv6: protocol 112, multicast hop limit 255, hop limits received.
int openSocket6(const string& prefix, const string& parentName, int parentIndex);

// One datagram of at most kReadMax bytes; the length, or 0 when nothing
// was read.
size_t read4(int fd, unsigned char* buf);
// One message with its sender and hop limit (-1 when the ancillary data is
// missing).
size_t read6(int fd, unsigned char* buf, IPAddr6* from, int* hopLimit);

// Sends one whole Ethernet frame on the interface through a packet socket of
// the frame's type; false (printed) on failure.
bool sendLinkFrame(int ifindex, const unsigned char* frame, size_t len);

}  // namespace vrrp
