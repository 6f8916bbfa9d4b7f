// The timing and election rules of a VRRP router, in hundredths of a second.
#pragma once

#include "core/addr.h"

namespace vrrp {

// Version 2: whole seconds, at least one; version 3: the interval as the
// 12-bit field carries it (at most 4095).
unsigned advertisementInterval(unsigned version, unsigned interval);
// Version 2: (25600 - 100 * priority) / 256; version 3: (256 - priority) *
// interval / 256 with the interval as advertised.
unsigned skewTime(unsigned version, unsigned priority, unsigned interval);
// 3 advertisement intervals plus the skew.
unsigned masterDownInterval(unsigned version, unsigned priority, unsigned interval);

// A master hearing priority p (not 0) from sender gives way when p is
// higher than its own, or equal and the sender's address is greater.
// Addresses compare as numbers (IPv4, network order in) or byte by byte.
bool masterYields(unsigned own, unsigned p, unsigned ownAddr, unsigned sender);
bool masterYields6(unsigned own, unsigned p, const IPAddr6& ownAddr, const IPAddr6& sender);

// A backup hearing priority p (not 0) restarts its master-down timer, unless
// it preempts: preempt set, no connection-tracking sync, and a higher
// priority than p.
bool backupRestartsTimer(bool preempt, bool sync, unsigned own, unsigned p);

// fe80::<MAC as modified EUI-64>: the virtual router's link-local address.
IPAddr6 linkLocalOf(const MacAddr& mac);

}  // namespace vrrp
