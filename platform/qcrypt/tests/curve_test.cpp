// The NIST curves: constants against FIPS 186-4 values, point arithmetic
// (k*G, u1*G + u2*Q, on-curve checks) and point encodings.
#include <gtest/gtest.h>

#include <string>

#include "platform/qcrypt/curve.h"
#include "platform/qcrypt/tests/test_util.h"

using namespace qcrypt;
using qcrypt_test::hex;
using qcrypt_test::unhex;

namespace {

TEST(Curve, ConstantsOfP256AndTheOthers) {
  const ECParams& p = getECParamsForP256();
  EXPECT_EQ(hex(p.p.toBytes()), "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  EXPECT_EQ(hex(p.n.toBytes()), "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_EQ(hex(p.b.toBytes()), "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
  EXPECT_EQ(hex(p.G.x.toBytes()), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EXPECT_EQ(p.a, p.p - BigNum(3));
  const ECParams* all[] = {&getECParamsForP192(), &getECParamsForP224(), &getECParamsForP256(),
                           &getECParamsForP384(), &getECParamsForP521()};
  const size_t bits[] = {192, 224, 256, 384, 521};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i]->p.bitLength(), bits[i]);
    EXPECT_EQ(getECParamsByNumber(i + 1), all[i]);
    EXPECT_EQ(getBForECCurve(*all[i]), all[i]->b);
    WCurve c(*all[i]);
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(c.isOnCurve(all[i]->G));
  }
  EXPECT_EQ(getECParamsByNumber(0), nullptr);
  EXPECT_EQ(getECParamsByNumber(6), nullptr);
  // Unknown parameters give a zero b.
  ECParams odd = p;
  odd.p = p.p - BigNum(2);
  EXPECT_TRUE(getBForECCurve(odd).isZero());
  EXPECT_FALSE(WCurve(odd).valid());
}

TEST(Curve, PointArithmetic) {
  const ECParams& p = getECParamsForP256();
  WCurve c(p);
  // 2*G on P-256 (known value).
  ECPoint g2 = c.mulGenerator(BigNum(2));
  ASSERT_FALSE(g2.infinity);
  EXPECT_EQ(hex(g2.x.toBytes(32)), "7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978");
  EXPECT_EQ(hex(c.mul(BigNum(2), p.G).x.toBytes(32)), hex(g2.x.toBytes(32)));
  // n*G is the point at infinity; (n-1)*G is -G.
  EXPECT_TRUE(c.mulGenerator(p.n).infinity);
  ECPoint minus = c.mulGenerator(p.n - BigNum(1));
  EXPECT_EQ(minus.x, p.G.x);
  EXPECT_EQ(minus.y, p.p - p.G.y);
  // u1*G + u2*Q with Q = 5G is (u1 + 5 u2) G.
  ECPoint q = c.mulGenerator(BigNum(5));
  ECPoint r = c.mul2add(BigNum(7), BigNum(11), q);
  ECPoint expect = c.mulGenerator(BigNum(7 + 5 * 11));
  EXPECT_EQ(r.x, expect.x);
  EXPECT_EQ(r.y, expect.y);
  // Points off the curve are refused everywhere.
  ECPoint off(p.G.x, p.G.y + BigNum(1));
  EXPECT_FALSE(c.isOnCurve(off));
  EXPECT_TRUE(c.mul(BigNum(3), off).infinity);
  EXPECT_TRUE(c.mul2add(BigNum(1), BigNum(1), off).infinity);
  EXPECT_FALSE(c.isOnCurve(ECPoint(BigNum(), BigNum())));
  EXPECT_FALSE(c.isOnCurve(ECPoint()));
  // Coordinates congruent to a curve point but not reduced are refused.
  EXPECT_FALSE(c.isOnCurve(ECPoint(p.G.x + p.p, p.G.y)));
}

TEST(Curve, UncompressedEncoding) {
  const ECParams& p = getECParamsForP521();
  vector<unsigned char> enc = p.G.encodeUncompressed(p.byteLength());
  ASSERT_EQ(enc.size(), 1 + 2 * 66u);
  EXPECT_EQ(enc[0], 4);
  ECPoint back;
  ASSERT_TRUE(ECPoint::decodeUncompressed(enc.data(), enc.size(), 66, back));
  EXPECT_EQ(back.x, p.G.x);
  EXPECT_EQ(back.y, p.G.y);
  EXPECT_FALSE(ECPoint::decodeUncompressed(enc.data(), enc.size() - 1, 66, back));
  enc[0] = 2;
  EXPECT_FALSE(ECPoint::decodeUncompressed(enc.data(), enc.size(), 66, back));
  EXPECT_TRUE(ECPoint().encodeUncompressed(66).empty());
  EXPECT_TRUE(p.G.encodeUncompressed(32).empty());
}

}  // namespace
