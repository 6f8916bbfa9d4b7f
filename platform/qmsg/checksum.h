// The Internet checksum (RFC 1071) in parts: sum each piece with
// checksumPart, carrying the running sum, then fold it with checksumFold.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zl {

// Adds len bytes, read as big-endian 16-bit words, to the one's-complement
// running sum. An odd last byte counts as the high byte of a word padded with
// zero, so only the last piece of a sum may have an odd length.
uint32_t checksumPart(const void* data, size_t len, uint32_t sum);

// The checksum of a running sum: folded to 16 bits and complemented, as a
// host-order number (write it big-endian into the packet).
uint16_t checksumFold(uint32_t sum);

}  // namespace zl
