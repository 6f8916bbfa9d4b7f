#include "platform/qmsg/checksum.h"

namespace zl {

uint32_t checksumPart(const void* data, size_t len, uint32_t sum) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t s = sum;
  for (; len >= 2; p += 2, len -= 2) s += (unsigned(p[0]) << 8) | p[1];
  if (len) s += unsigned(p[0]) << 8;
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return uint32_t(s);
}

uint16_t checksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum & 0xffff);
}

}  // namespace zl
