/*
 * Builds Internet checksums in steps: checksumPart adds up the pieces, checksumFinish folds the
 * total, and checksumUdp chains them over a packet. Each piece but the last needs an even length,
 * or the words after it shift by a byte.
 */
#include "platform/qmsg/checksum.h"

namespace zl {

uint32_t checksumPart(const void* data, size_t len, uint32_t sum) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < len; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (i < len) s += uint32_t(p[i]) << 8;
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return uint32_t(s);
}

// Folding may need two rounds: 0x1ffff becomes 0x10000, then 1.
uint16_t checksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint16_t checksumUdp(const void* ipPacket, unsigned len) {
  const uint8_t* p = static_cast<const uint8_t*>(ipPacket);
  if (len < 20) return 0;
  unsigned ihl = unsigned(p[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl + 8) return 0;
  unsigned udpLen = unsigned(p[ihl + 4]) << 8 | p[ihl + 5];
  if (udpLen < 8 || ihl + udpLen > len) return 0;
  // UDP also covers the addresses, the protocol and the UDP length, so they join the sum.
  uint8_t pseudo[4] = {0, p[9], uint8_t(udpLen >> 8), uint8_t(udpLen)};
  uint32_t s = checksumPart(p + 12, 8);  // source and destination
  s = checksumPart(pseudo, 4, s);
  s = checksumPart(p + ihl, udpLen, s);
  uint16_t c = checksumFinish(s);
  return c ? c : 0xffff;
}

}  // namespace zl
