/*
 * Bit arithmetic on host-order IPv4 values, without state.
 */
#include "services/brisconf/ipv4.h"

namespace brisconf {

bool contiguousMask(uint32_t mask) {
  uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

bool unicastAddress(uint32_t addr) {
  uint32_t top = addr >> 24;
  if (addr == 0 || top == 0 || top == 127) return false;
  return top < 224;  // 224-239 multicast, 240-255 reserved and broadcast
}

bool hostOf(uint32_t network, uint32_t mask, uint32_t addr) {
  if ((addr & mask) != (network & mask)) return false;
  if (~mask <= 1) return true;
  uint32_t host = addr & ~mask;
  return host != 0 && host != ~mask;
}

bool defaultPool(uint32_t a, uint32_t mask, PoolRange& out) {
  if (~mask <= 1) return false;
  // Router .1 in a /24: first moves from .1 to .2, last stays .254.
  out.first = (a & mask) + 1;
  if (out.first == a) out.first = a + 1;
  out.last = (a | ~mask) - 1;
  if (out.last == a) out.last = a - 1;
  return true;
}

}  // namespace brisconf
