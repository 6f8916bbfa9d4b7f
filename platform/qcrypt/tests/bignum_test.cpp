// Big numbers: byte forms, arithmetic, modular exponentiation and inverse
// (checked against known values and against OpenSSL's general inverse), and
// the random draw below a bound.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <openssl/bn.h>

#include "platform/qcrypt/bignum.h"
#include "platform/qcrypt/curve.h"
#include "platform/qcrypt/rng.h"
#include "platform/qcrypt/tests/test_util.h"

using namespace qcrypt;
using qcrypt_test::hex;
using qcrypt_test::unhex;

namespace {

TEST(BigNum, BytesAndText) {
  BigNum v = BigNum::fromBytes(unhex("000001ff"));
  EXPECT_EQ(hex(v.toBytes()), "01ff");
  EXPECT_EQ(hex(v.toBytes(4)), "000001ff");  // fixed length keeps leading zeros
  EXPECT_TRUE(v.toBytes(1).empty());         // does not fit
  EXPECT_EQ(v.bitLength(), 9u);
  EXPECT_EQ(v.byteLength(), 2u);
  EXPECT_EQ(std::string(v.str().c_str()), "01FF");
  BigNum zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_TRUE(zero.toBytes().empty());
  EXPECT_EQ(hex(zero.toBytes(3)), "000000");
  EXPECT_EQ(std::string(zero.str().c_str()), "0");
  EXPECT_EQ(BigNum(0x0102030405060708ull), BigNum::fromBytes(unhex("0102030405060708")));
}

TEST(BigNum, ArithmeticAndCompare) {
  BigNum a(1000), b(37);
  EXPECT_EQ(a + b, BigNum(1037));
  EXPECT_EQ(a - b, BigNum(963));
  EXPECT_TRUE((b - a).isZero());  // saturates
  EXPECT_EQ(a * b, BigNum(37000));
  EXPECT_EQ(a % b, BigNum(1000 % 37));
  EXPECT_TRUE((a % BigNum()).isZero());
  EXPECT_EQ(a >> 3, BigNum(125));
  EXPECT_EQ(b << 4, BigNum(37 * 16));
  EXPECT_TRUE(b < a && a > b && a >= a && !(a != a));
  EXPECT_EQ(BigNum::mulMod(a, b, BigNum(101)), BigNum(37000 % 101));
  EXPECT_EQ(BigNum::addMod(a, b, BigNum(101)), BigNum(1037 % 101));
  BigNum big = BigNum(1) << 200;
  EXPECT_EQ(big.bitLength(), 201u);
  EXPECT_TRUE(big.isBitSet(200));
  EXPECT_FALSE(big.isOdd());
  // Moves leave a usable zero behind.
  BigNum moved = std::move(big);
  EXPECT_EQ(moved.bitLength(), 201u);
}

TEST(BigNum, ExpAndInverse) {
  // 4^13 mod 497 = 445 (odd modulus: constant-time path).
  EXPECT_EQ(expByMod(BigNum(4), BigNum(13), BigNum(497)), BigNum(445));
  // Base above the modulus and an even modulus.
  EXPECT_EQ(expByMod(BigNum(4 + 497), BigNum(13), BigNum(497)), BigNum(445));
  EXPECT_EQ(expByMod(BigNum(3), BigNum(5), BigNum(100)), BigNum(43));
  EXPECT_TRUE(expByMod(BigNum(3), BigNum(5), BigNum()).isZero());
  // Fermat over the Mersenne prime 2^127 - 1.
  BigNum p = (BigNum(1) << 127) - BigNum(1);
  EXPECT_EQ(expByMod(BigNum(123456789), p - BigNum(1), p), BigNum(1));
  BigNum inv;
  ASSERT_TRUE(invByMod(BigNum(3), BigNum(11), inv));
  EXPECT_EQ(inv, BigNum(4));
  EXPECT_EQ(BigNum::mulMod(invByMod(BigNum(987654321), p), BigNum(987654321), p), BigNum(1));
  EXPECT_FALSE(invByMod(BigNum(6), BigNum(9), inv));  // no inverse
  EXPECT_TRUE(inv.isZero());
  EXPECT_FALSE(invByMod(BigNum(6), BigNum(), inv));
}

// The inverse modulo a curve order (its own path) against OpenSSL's general
// algorithm, on every curve: edge values, values at or above the order (up to
// the limb width and beyond it), multiples of the order, and random values.
TEST(BigNum, InverseModuloCurveOrders) {
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_NE(ctx, nullptr);
  for (int curve = 1; curve <= 5; ++curve) {
    const BigNum& n = getECParamsByNumber(curve)->n;
    size_t limbBits = (n.bitLength() + 63) / 64 * 64;
    BigNum top = (BigNum(1) << limbBits) - BigNum(1);
    vector<BigNum> values;
    const BigNum fixed[] = {BigNum(1), BigNum(2), BigNum(3), n - BigNum(1), n - BigNum(2), n + BigNum(1),
                            n + n - BigNum(1), top, top - n, (BigNum(1) << (n.bitLength() - 1)),
                            (BigNum(1) << 600) + BigNum(12345), BigNum(0xffffffffffffffffull)};
    for (const BigNum& v : fixed) values.push_back(v);
    for (int i = 0; i < 300; ++i) {
      BigNum r;
      ASSERT_TRUE(randomBigNum(n, getDefaultRng(), r));
      values.push_back(r);
    }
    for (const BigNum& a : values) {
      BigNum inv;
      ASSERT_TRUE(invByMod(a, n, inv)) << curve << " " << a.str().c_str();
      BigNum expect;
      ASSERT_NE(BN_mod_inverse(expect.handle(), a.handle(), n.handle(), ctx), nullptr);
      EXPECT_EQ(inv, expect) << curve << " " << a.str().c_str();
      EXPECT_EQ(BigNum::mulMod(a, inv, n), BigNum(1));
    }
    for (const BigNum& zero : {BigNum(), n, n + n, n * BigNum(12345)}) {
      BigNum inv(7);
      EXPECT_FALSE(invByMod(zero, n, inv)) << curve << " " << zero.str().c_str();
      EXPECT_TRUE(inv.isZero());
    }
    // The same number with its operand aliased as the output.
    BigNum a(987654321);
    BigNum expect = invByMod(a, n);
    ASSERT_TRUE(invByMod(a, n, a));
    EXPECT_EQ(a, expect);
  }
  BN_CTX_free(ctx);
}

class CountingRng : public Rng {
 public:
  explicit CountingRng(unsigned char v) : value(v) {}
  bool fill(void* out, size_t n) override {
    ++calls;
    memset(out, value, n);
    return true;
  }
  unsigned char value;
  int calls = 0;
};

class FailingRng : public Rng {
 public:
  bool fill(void*, size_t) override { return false; }
};

TEST(BigNum, RandomBelowBound) {
  BigNum bound(1000), out;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(randomBigNum(bound, getDefaultRng(), out));
    EXPECT_FALSE(out.isZero());
    EXPECT_LT(out, bound);
  }
  // Only the bound's bits are drawn: 0xff.. masked to 10 bits is 1023,
  // always too big, so the draw gives up instead of looping for ever.
  CountingRng ones(0xff);
  EXPECT_FALSE(randomBigNum(bound, ones, out));
  EXPECT_GT(ones.calls, 1);
  // A zero draw is retried and never returned.
  CountingRng zeros(0);
  EXPECT_FALSE(randomBigNum(bound, zeros, out));
  CountingRng sevens(0x07);  // 0x0707 masked to 10 bits = 0x307 = 775
  ASSERT_TRUE(randomBigNum(bound, sevens, out));
  EXPECT_EQ(out, BigNum(0x307));
  FailingRng broken;
  EXPECT_FALSE(randomBigNum(bound, broken, out));
  EXPECT_FALSE(randomBigNum(BigNum(1), getDefaultRng(), out));
  // The default rng itself.
  vector<unsigned char> a, b;
  ASSERT_TRUE(getDefaultRng().fill(a, 32));
  ASSERT_TRUE(getDefaultRng().fill(b, 32));
  EXPECT_NE(hex(a), hex(b));
}

}  // namespace
