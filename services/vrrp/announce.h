// The frames a new master sends so that neighbours move the virtual
// addresses to the virtual MAC: a gratuitous ARP per IPv4 address and an
// unsolicited neighbour advertisement per IPv6 address. Both are whole
// Ethernet frames without the device prefix.
#pragma once

#include <stddef.h>

#include "core/addr.h"

namespace vrrp {

constexpr size_t kGarpLen = 42;
constexpr size_t kNaLen = 86;

// ARP request from mac announcing addr (network order) as its own.
void garpFrame(const MacAddr& mac, unsigned addr, unsigned char out[kGarpLen]);

// Neighbour advertisement to all nodes (ff02::1) for target, from target,
// with the router and override flags and mac as target link-layer address.
void unsolicitedNa(const MacAddr& mac, const IPAddr6& target, unsigned char out[kNaLen]);

}  // namespace vrrp
