/*
 * Maps numeric link codes to bit rates: fixed tables for Ethernet, and for wireless a choice by
 * mode and width, in some cases multiplied by a chain count.
 */
#include "services/lcd/link_speed.h"

namespace lcd {

uint64_t ethernetLinkSpeed(uint32_t code) {
  switch (code) {
    case 1: return 10000000ull;
    case 2: return 100000000ull;
    case 3: return 1000000000ull;
    case 4: return 2500000000ull;
    case 5: return 5000000000ull;
    case 6: return 10000000000ull;
    default: return 0;
  }
}

uint64_t ethernetClassSpeed(uint32_t cls) {
  switch (cls) {
    case 0: return 10000000ull;
    case 1: return 100000000ull;
    case 2: return 1000000000ull;
    case 3: return 10000000000ull;
    default: return 0;
  }
}

uint32_t wirelessMaxSpeed(uint32_t mode, uint32_t width, uint32_t rxChains, uint32_t txChains) {
  if (mode == 0) return 11000000u;
  if (mode <= 3) return 54000000u;
  if (mode > 9) return 300000000u;
  uint32_t chains = (rxChains > txChains ? rxChains : txChains) & 0xf;
  uint32_t n = 0;
  // Each pass clears the lowest set bit: 0x7, 0x6, 0x4, 0 counts three chains.
  for (; chains; chains &= chains - 1) ++n;
  // Empty masks count as one chain, so the estimate is not zero.
  if (n == 0) n = 1;
  if (width == 0) return n * 72200000u;
  if (width == 1) return n * 150000000u;
  if (width == 2) return 27000000u;
  if (width == 3) return 13500000u;
  if (width <= 100) return 300000000u;
  if (width <= 102) return n * 150000000u;
  // Four chains give 1733200000, which still fits 32 bits.
  if (width <= 106) return n * 433300000u;
  return 300000000u;
}

}  // namespace lcd
