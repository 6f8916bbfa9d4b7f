#include <gtest/gtest.h>

#include <cmath>

#include "util/hll.h"

namespace {

// A hash for register reg with rank rank (1..25).
unsigned hashOf(unsigned reg, unsigned rank) {
  return rank >= 25 ? reg : (0x80000000u >> (rank - 1)) | reg;
}

TEST(Hll, EdgeCases) {
  Hll h;
  EXPECT_EQ(h.estImpl(), 0u);
  EXPECT_TRUE(h.addImpl(hashOf(3, 1)));
  EXPECT_EQ(h.estImpl(), 1u);
  EXPECT_FALSE(h.addImpl(hashOf(3, 1)));
  EXPECT_TRUE(h.addImpl(hashOf(4, 25)));
  EXPECT_EQ(h.value(4), 15u);  // kept as base + 15
  EXPECT_TRUE(h.addImpl(0xFFFFFFFFu));  // top bit set: rank 1, register 255
  EXPECT_EQ(h.value(255), 1u);

  h.clear();
  EXPECT_EQ(h.atBase(), 256u);
  for (unsigned r = 0; r < 256; r++) h.addImpl(hashOf(r, r < 40 ? 1 : 2));
  EXPECT_EQ(h.base(), 1u);
  EXPECT_EQ(h.atBase(), 40u);
  // A rank 20 above the base is kept as base + 15.
  h.addImpl(hashOf(7, 21));
  EXPECT_EQ(h.value(7), 16u);
}

TEST(Hll, SmallCountsAreExact) {
  Hll h;
  for (unsigned n = 1; n <= 20; n++) {
    h.addImpl(hashOf(n * 5 % 256, 1 + n % 3));
    EXPECT_EQ(h.estImpl(), n) << n;
  }
}

// murmur3's finaliser: a bijection of 32-bit values, so distinct inputs give
// distinct, well-mixed hashes.
unsigned fmix(unsigned h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The standard error of 256 registers is 1.04 / 16 = 6.5 %; every estimate
// must fall within three of them. Each count is fed twice (repeats change
// nothing).
TEST(Hll, ErrorWithinThreeSigma) {
  for (unsigned n : {300u, 1000u, 10000u, 100000u, 1000000u, 10000000u}) {
    for (unsigned round = 0; round < 4; round++) {
      Hll h;
      for (int pass = 0; pass < 2; pass++)
        for (unsigned i = 0; i < n; i++) h.addImpl(fmix(i + round * 0x10000000u));
      double est = h.estImpl();
      EXPECT_LT(std::abs(est - n) / n, 3 * 0.065) << n << " round " << round << " est " << est;
    }
  }
}

}  // namespace
