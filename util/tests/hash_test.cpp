// lookup3 against its published results, HalfSipHash against the reference
// vectors (key 00..07, message 00 01 02 ...), and the stream and fixed-size
// forms built on them.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/qmsg/halfsiphash.h"
#include "util/hash.h"

namespace {

TEST(Lookup3, PublishedValues) {
  const char* four = "Four score and seven years ago";
  EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(hashlittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  EXPECT_EQ(hashlittle(four, 30, 0), 0x17770551u);
  EXPECT_EQ(hashlittle(four, 30, 1), 0xcd628161u);
  EXPECT_EQ(hashVar(four, 30, 1), 0xcd628161u);
  EXPECT_EQ(hashword(nullptr, 0, 7), 7u + 0xdeadbeefu);

  // hashlittle2 of the empty key; hashword2 of no words gives the same.
  struct { unsigned pc, pb, c, b; } two[] = {
      {0, 0, 0xdeadbeef, 0xdeadbeef},
      {0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
  };
  for (auto& t : two) {
    unsigned c = t.pc, b = t.pb;
    hashword2(nullptr, 0, &c, &b);
    EXPECT_EQ(c, t.c);
    EXPECT_EQ(b, t.b);
  }
}

// lookup3's own identities: hashword equals hashlittle on the little-endian
// bytes of the words, and hashbig on their big-endian bytes.
TEST(Lookup3, WordAndByteFormsAgree) {
  unsigned words[13];
  for (unsigned i = 0; i < 13; i++) words[i] = 0x9e3779b9u * (i + 1);
  for (unsigned n = 0; n <= 13; n++) {
    unsigned char le[52], be[52];
    for (unsigned i = 0; i < n; i++)
      for (unsigned j = 0; j < 4; j++) {
        le[4 * i + j] = (unsigned char)(words[i] >> (8 * j));
        be[4 * i + j] = (unsigned char)(words[i] >> (24 - 8 * j));
      }
    EXPECT_EQ(hashword(words, n, 42), hashlittle(le, 4 * n, 42)) << n;
    EXPECT_EQ(hashword(words, n, 42), hashbig(be, 4 * n, 42)) << n;
    unsigned c = 42, b = 0;
    hashword2(words, n, &c, &b);
    EXPECT_EQ(c, hashword(words, n, 42)) << n;
  }
  // Unaligned keys give the same result as aligned ones.
  char buf[40];
  memcpy(buf + 1, "Four score and seven years ago", 30);
  EXPECT_EQ(hashlittle(buf + 1, 30, 0), 0x17770551u);
}

TEST(HalfSipHash, ReferenceVectors) {
  unsigned char key[8], msg[4];
  for (int i = 0; i < 8; i++) key[i] = (unsigned char)i;
  for (int i = 0; i < 4; i++) msg[i] = (unsigned char)i;
  struct { unsigned len; unsigned char out4[4]; unsigned char out8[8]; } vec[] = {
      {0, {0xa9, 0x35, 0x9f, 0x5b}, {0x21, 0x8d, 0x1f, 0x59, 0xb9, 0xb8, 0x3c, 0xc8}},
      {1, {0x27, 0x47, 0x5a, 0xb8}, {0xbe, 0x55, 0x24, 0x12, 0xf8, 0x38, 0x73, 0x15}},
  };
  for (auto& v : vec) {
    unsigned char out[8];
    ASSERT_EQ(halfsiphash(msg, v.len, key, out, 4), 0);
    EXPECT_EQ(memcmp(out, v.out4, 4), 0) << v.len;
    ASSERT_EQ(halfsiphash(msg, v.len, key, out, 8), 0);
    EXPECT_EQ(memcmp(out, v.out8, 8), 0) << v.len;
  }
  unsigned char out[16];
  memset(out, 0x55, sizeof out);
  EXPECT_EQ(halfsiphash(msg, 0, key, out, 16), -1);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(hashVar64(msg, 0, 0x0706050403020100ull), 0xc83cb8b9591f8d21ull);
}

TEST(NamedNoise, BlocksAndOffsets) {
  unsigned char b0[8], b1[8];
  unsigned char k0[8] = {0}, k1[8] = {1};
  halfsiphash("walk", 4, k0, b0, 8);
  halfsiphash("walk", 4, k1, b1, 8);
  unsigned char out[6];
  namedNoise("walk", out, 6, 5);
  const unsigned char want[6] = {b0[5], b0[6], b0[7], b1[0], b1[1], b1[2]};
  EXPECT_EQ(memcmp(out, want, 6), 0);

  unsigned char whole[40], part[40];
  namedNoise("walk", whole, 40, 0);
  for (unsigned off = 0; off < 20; off++) {
    memset(part, 0, sizeof part);
    namedNoise("walk", part, 20, off);
    EXPECT_EQ(memcmp(part, whole + off, 20), 0) << off;
  }
  unsigned char untouched = 0x77;
  namedNoise("walk", &untouched, 0, 3);
  EXPECT_EQ(untouched, 0x77);
}

// hashFixed follows its recipe of lookup3 steps for each width.
TEST(HashFixed, Recipes) {
  uint32_t k[5] = {0x01020304, 0x11223344, 0xdeadbeef, 7, 0x80000000};
  uint32_t seed = 99;
  auto fin = [](uint32_t a, uint32_t b, uint32_t c) {
    lookup3::final(a, b, c);
    return c;
  };
  EXPECT_EQ(hashFixed<4>(k, seed), fin(k[0], 0, seed));
  EXPECT_EQ(hashFixed<8>(k, seed), fin(k[0], k[1], seed));
  EXPECT_EQ(hashFixed<12>(k, seed), fin(k[0], k[1], seed + k[2]));
  uint32_t a = seed + k[0], b = k[1], c = k[2];
  lookup3::mix(a, b, c);
  EXPECT_EQ(hashFixed<20>(k, seed), fin(a + k[3], b + k[4], c));
  // lookup3's mix on all zeros is the identity; final is not.
  uint32_t z[3] = {0, 0, 0};
  lookup3::mix(z[0], z[1], z[2]);
  EXPECT_EQ(z[0] | z[1] | z[2], 0u);
}

}  // namespace
