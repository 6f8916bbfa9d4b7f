// IPv4 helpers of the quick-setup modules. Addresses are host-order values
// here; the record and the owners' tables keep them in network order
// (be32 fields), so callers convert with ntohl/htonl at the edges.
#pragma once

#include <stdint.h>

namespace brisconf {

// A netmask whose one bits are contiguous from the top (0 and all ones too).
bool contiguousMask(uint32_t mask);
// Not 0, not loopback, multicast, broadcast or reserved (class E).
bool unicastAddress(uint32_t addr);
// A host of the network addr/mask other than its network and broadcast
// addresses (a /31 or /32 network has both of its addresses as hosts).
bool hostOf(uint32_t network, uint32_t mask, uint32_t addr);

struct PoolRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// The hosts of the router's LAN network a/mask without a itself: first and
// last host, each moved past a when it is a. A /31 or /32 network has no
// room for a pool: false.
bool defaultPool(uint32_t a, uint32_t mask, PoolRange& out);

}  // namespace brisconf
