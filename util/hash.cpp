/*
 * Folds input three words at a time into an a, b, c state with mix, finishes the last one to three
 * with final, and builds its 64-bit values on halfsiphash. The byte functions assemble words from
 * single bytes, so alignment and host byte order don't matter, while the word functions read
 * native words.
 */
#include "util/hash.h"

#include "platform/qmsg/halfsiphash.h"

using lookup3::final;
using lookup3::mix;

unsigned hashword(const unsigned* k, unsigned words, unsigned seed) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + (words << 2) + seed;
  // Strictly greater, so a full last block is left for final: 7 words mix twice and leave 1.
  while (words > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    mix(a, b, c);
    words -= 3;
    k += 3;
  }
  switch (words) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0]; final(a, b, c); break;
    default: break;
  }
  return c;
}

// Both outputs are also seeds and must be set beforehand. With *pb 0, *pc ends as hashword's
// result for seed *pc.
void hashword2(const unsigned* k, unsigned words, unsigned* pc, unsigned* pb) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + (words << 2) + *pc;
  c += *pb;
  while (words > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    mix(a, b, c);
    words -= 3;
    k += 3;
  }
  switch (words) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0]; final(a, b, c); break;
    default: break;
  }
  *pc = c;
  *pb = b;
}

namespace {

inline uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

// The last 1-12 bytes as three words, bytes placed by shift[i] in word i / 4.
inline void tail(const uint8_t* k, unsigned len, const int* shift, uint32_t* w) {
  // Adds to the running state, so absent bytes count as zero. Byte 5 lands in w[1], shifted by 8
  // for little and 16 for big.
  for (unsigned i = 0; i < len; i++) w[i / 4] += (uint32_t)k[i] << shift[i % 4];
}

unsigned hashBytes(const void* key, unsigned len, unsigned seed, bool big) {
  static const int little[4] = {0, 8, 16, 24};
  static const int bigs[4] = {24, 16, 8, 0};
  const uint8_t* k = static_cast<const uint8_t*>(key);
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + len + seed;
  while (len > 12) {
    a += big ? be32(k) : le32(k);
    b += big ? be32(k + 4) : le32(k + 4);
    c += big ? be32(k + 8) : le32(k + 8);
    mix(a, b, c);
    len -= 12;
    k += 12;
  }
  // Only empty input gets here with 0, and it returns the start value without final.
  if (len == 0) return c;
  uint32_t w[3] = {a, b, c};
  tail(k, len, big ? bigs : little, w);
  a = w[0];
  b = w[1];
  c = w[2];
  final(a, b, c);
  return c;
}

}  // namespace

unsigned hashlittle(const void* key, unsigned len, unsigned seed) {
  return hashBytes(key, len, seed, false);
}

unsigned hashbig(const void* key, unsigned len, unsigned seed) {
  return hashBytes(key, len, seed, true);
}

unsigned long long hashVar64(const void* data, unsigned len, unsigned long long key) {
  uint8_t k[8], out[8];
  for (int i = 0; i < 8; i++) k[i] = (uint8_t)(key >> (8 * i));
  halfsiphash(data, len, k, out, 8);
  unsigned long long v = 0;
  // Starts from the highest byte, leaving out[0] lowest.
  for (int i = 7; i >= 0; i--) v = (v << 8) | out[i];
  return v;
}

void namedNoise(string_view name, void* out, unsigned len, long long offset) {
  uint8_t* o = static_cast<uint8_t*>(out);
  // A negative offset wraps: -1 is the last position before 0.
  unsigned long long p = (unsigned long long)offset;
  while (len) {
    unsigned long long block = p / 8;
    uint8_t k[8], h[8];
    for (int i = 0; i < 8; i++) k[i] = (uint8_t)(block >> (8 * i));
    halfsiphash(name.data(), name.size(), k, h, 8);
    // Only the first block can start midway: offset 6, len 10 takes bytes 6 and 7 of block 0, then
    // all of block 1.
    for (unsigned i = p % 8; i < 8 && len; i++, len--, p++) *o++ = h[i];
  }
}
