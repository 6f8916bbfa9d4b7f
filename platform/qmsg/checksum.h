// Internet checksums (RFC 1071) for packets the programs build themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zl {

// Adds len bytes to a running one's-complement sum of big-endian 16-bit
// words; an odd last byte counts as the high byte of a word. The result is
// not folded: pass it on to the next part, then to checksumFinish.
uint32_t checksumPart(const void* data, size_t len, uint32_t sum = 0);

// Folds a running sum to 16 bits and inverts it: the value to store,
// big-endian, in a checksum field.
uint16_t checksumFinish(uint32_t sum);

// The UDP checksum of an IPv4 packet (20-byte or longer header, then the UDP
// header and data, len bytes in all), taken with the packet's checksum field
// as it is (set it to 0 first). A computed 0 is given as 0xffff, as UDP
// sends it. Returns 0 when the packet is too short for its header or its
// UDP length.
uint16_t checksumUdp(const void* ipPacket, unsigned len);

}  // namespace zl
