/*
 * Computes a keyed hash by mixing the input, read as little-endian words, into a four-word state.
 * halfsiphash seeds State from the key, compresses each whole word and then one closing word, and
 * calls finish once for 4 bytes or twice for 8.
 */
#include "platform/qmsg/halfsiphash.h"

namespace {

inline uint32_t rotl(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

inline uint32_t load32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void store32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

struct State {
  uint32_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 5);
    v1 ^= v0;
    v0 = rotl(v0, 16);
    v2 += v3;
    v3 = rotl(v3, 8);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 7);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v2;
    v2 = rotl(v2, 16);
  }
  void compress(uint32_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint32_t finish() {
    round();
    round();
    round();
    round();
    return v1 ^ v3;
  }
};

}  // namespace

int halfsiphash(const void* data, size_t len, const void* key, uint8_t* out, size_t outlen) {
  if (outlen != 4 && outlen != 8) return -1;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  const uint8_t* k = static_cast<const uint8_t*>(key);
  uint32_t k0 = load32(k), k1 = load32(k + 4);
  State s{k0, k1, 0x6c796765u ^ k0, 0x74656462u ^ k1};
  // Separates the two output sizes, so the 4-byte result is not simply the first half of the
  // 8-byte one.
  if (outlen == 8) s.v1 ^= 0xee;

  size_t whole = len & ~(size_t)3;
  for (size_t i = 0; i < whole; i += 4) s.compress(load32(in + i));
  // The closing word holds the low 8 bits of the length above up to three leftover bytes. For len
  // 7, whole is 4 and b is 0x07000000 with in[6], in[5] and in[4] below.
  uint32_t b = (uint32_t)len << 24;
  switch (len & 3) {
    case 3: b |= (uint32_t)in[whole + 2] << 16; [[fallthrough]];
    case 2: b |= (uint32_t)in[whole + 1] << 8; [[fallthrough]];
    case 1: b |= (uint32_t)in[whole]; break;
    default: break;
  }
  s.compress(b);

  s.v2 ^= outlen == 8 ? 0xee : 0xff;
  store32(out, s.finish());
  if (outlen == 4) return 0;
  s.v1 ^= 0xdd;
  store32(out + 4, s.finish());
  return 0;
}
