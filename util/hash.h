// Hash functions: Bob Jenkins' lookup3 family (hashword, hashword2,
// hashlittle, hashbig) with its published results, fixed-size variants built
// from lookup3's mix and final, keyed 64-bit HalfSipHash, and a named
// pseudo-random byte stream.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/string_view.h"

unsigned hashword(const unsigned* k, unsigned words, unsigned seed);
void hashword2(const unsigned* k, unsigned words, unsigned* pc, unsigned* pb);
unsigned hashlittle(const void* key, unsigned len, unsigned seed);
unsigned hashbig(const void* key, unsigned len, unsigned seed);

inline unsigned hashVar(const void* key, unsigned len, unsigned seed) {
  return hashlittle(key, len, seed);
}

// HalfSipHash-2-4 of the data, keyed by the 8 little-endian bytes of key, as
// a little-endian 64-bit number.
unsigned long long hashVar64(const void* data, unsigned len, unsigned long long key);

// len bytes of the stream named name from stream position offset: byte p is
// byte p mod 8 of HalfSipHash(name) keyed by the block number p / 8.
void namedNoise(string_view name, void* out, unsigned len, long long offset);

namespace lookup3 {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= rot(c, 4);  c += b;
  b -= a; b ^= rot(a, 6);  a += c;
  c -= b; c ^= rot(b, 8);  b += a;
  a -= c; a ^= rot(c, 16); c += b;
  b -= a; b ^= rot(a, 19); a += c;
  c -= b; c ^= rot(b, 4);  b += a;
}

inline void final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

}  // namespace lookup3

// Hash of N = 4, 8, 12 or 20 bytes read as 32-bit words k0..k4.
template <unsigned N>
inline unsigned hashFixed(const void* k, unsigned seed) {
  static_assert(N == 4 || N == 8 || N == 12 || N == 20, "hashFixed takes 4, 8, 12 or 20 bytes");
  uint32_t w[N / 4];
  memcpy(w, k, N);
  uint32_t a, b, c;
  if (N == 20) {
    a = seed + w[0];
    b = w[1];
    c = w[2];
    lookup3::mix(a, b, c);
    a += w[3 % (N / 4)];
    b += w[4 % (N / 4)];
  } else {
    a = w[0];
    b = N >= 8 ? w[1 % (N / 4)] : 0;
    c = N == 12 ? seed + w[2 % (N / 4)] : seed;
  }
  lookup3::final(a, b, c);
  return c;
}
