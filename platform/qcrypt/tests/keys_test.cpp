// Keys against the openssl command: keys made by `openssl genpkey`, our
// signatures (the library's, and ECDSA done the engine's way over this
// library's numbers) checked by `openssl pkeyutl`/`dgst` and theirs by us;
// plus the RFC 8032 and RFC 7748 vectors and the RSA public-key acceptance
// rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/qcrypt/asn1.h"
#include "platform/qcrypt/bignum.h"
#include "platform/qcrypt/curve.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/rng.h"
#include "platform/qcrypt/tests/test_util.h"

using namespace qcrypt;
using qcrypt_test::bytes;
using qcrypt_test::hex;
using qcrypt_test::TempDir;
using qcrypt_test::unhex;

namespace {

// Checks key parsing, signing, verification and key agreement against the openssl command in both
// directions. A test that calls openssl owns a TempDir, and keys, messages and signatures pass
// through files in it, so each file has to be written before the command that reads it.
// engineVerify and engineSign rebuild ECDSA from bare BigNum and WCurve arithmetic, which lets the
// EC test compare three implementations: that arithmetic, the key classes and openssl. Steps whose
// result is dereferenced or cast later use ASSERT, while plain comparisons use EXPECT so that the
// rest of the test still runs.
const char kMessage[] = "the ServerKeyExchange parameters, signed";

TEST(RsaKey, OpensslKeysSignVerifyAndRawOperations) {
  TempDir d;
  ASSERT_EQ(d.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem"), 0);
  // The -traditional form is the bare PKCS#1 structure without the PKCS#8 wrapper; the
  // byte-for-byte comparison with libraryDer() relies on it.
  ASSERT_EQ(d.run("openssl rsa -in k.pem -outform DER -traditional -out k.der"), 0);
  ASSERT_EQ(d.run("openssl pkey -in k.pem -pubout -outform DER -out pub.der"), 0);
  auto priv = RsaPrivateKey::parse(d.read("k.der"));
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->type(), KEY_RSA);
  EXPECT_EQ(hex(priv->libraryDer()), hex(d.read("k.der")));  // PKCS#1 again
  auto pub = parsePkcs8PublicKey(d.read("pub.der"));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->type(), KEY_RSA);
  EXPECT_TRUE(priv->matches(*pub));
  // The static_cast is valid only because type() was asserted to be KEY_RSA just before.
  const RsaPublicKey& rpub = static_cast<const RsaPublicKey&>(*pub);
  EXPECT_EQ(rpub.exponent(), BigNum(65537));
  EXPECT_EQ(rpub.modulus().bitLength(), 2048u);
  // str() prints whole bytes, so 65537 (0x10001) appears as 010001 with a leading zero digit.
  EXPECT_EQ(std::string(rpub.str().c_str()),
            "[RSA-PUBLIC]\nmodulus: " + std::string(rpub.modulus().str().c_str()) + "\npublicExponent: 010001");
  // The other key parsers refuse an RSA key; the generic one takes it first.
  EXPECT_FALSE(EcPrivateKey::parse(d.read("k.der")));
  EXPECT_FALSE(Ed25519PrivateKey::parse(d.read("k.der")));
  ASSERT_TRUE(parsePrivateKey(d.read("k.der")));
  EXPECT_EQ(parsePrivateKey(d.read("k.der"))->type(), KEY_RSA);

  // signHashed with SHA-256, checked by openssl.
  vector<unsigned char> msg = bytes(kMessage);
  // This file stays in use: openssl verifies sig against it, signs it with SHA-384 further down,
  // and checks xsig over it.
  d.write("msg", msg);
  vector<unsigned char> sig = priv->signHashed(HASH_SHA256, calcDigest(HASH_SHA256, msg));
  ASSERT_EQ(sig.size(), 256u);
  d.write("sig", sig);
  EXPECT_EQ(d.run("openssl dgst -sha256 -verify pub.der -keyform DER -signature sig msg"), 0);
  // The engine's own check: s^e mod n, 00 01 FF.. 00, then a DigestInfo.
  vector<unsigned char> m = expByMod(BigNum::fromBytes(sig), rpub.exponent(), rpub.modulus()).toBytes(256);
  // toBytes(256) pads to the modulus length. The leading zero byte would be lost in a minimal
  // encoding, and every index below would shift by one.
  ASSERT_EQ(m[0], 0);
  ASSERT_EQ(m[1], 1);
  // Worked through for SHA-256: the DigestInfo takes 19 + 32 = 51 bytes, so the FF run fills 2 to
  // 203, z stops at 204 on the zero separator, and info is bytes 205 to 255.
  size_t z = 2;
  while (z < m.size() && m[z] == 0xff) ++z;
  ASSERT_EQ(m[z], 0);
  vector<unsigned char> info(m.begin() + z + 1, m.end());
  EXPECT_EQ(hex(RsaPublicKey::parseHashFromDerEncoded(info, HASH_SHA256)), hex(calcDigest(HASH_SHA256, msg)));
  EXPECT_TRUE(RsaPublicKey::parseHashFromDerEncoded(info, HASH_SHA1).empty());  // algorithm must fit
  // The encoder has to give exactly the bytes that signHashed put into the block, not just
  // something that parses the same.
  EXPECT_EQ(hex(encodeDigestInfo(HASH_SHA256, calcDigest(HASH_SHA256, msg))), hex(info));
  // MD5+SHA-1 signs the bare 36 bytes.
  vector<unsigned char> both = calcDigest(HASH_MD5_SHA1, msg);
  // The combined digest is 16 bytes of MD5 plus 20 of SHA-1 and carries no DigestInfo, so there is
  // no algorithm identifier to look for in this block.
  vector<unsigned char> sig36 = priv->signHashed(HASH_MD5_SHA1, both);
  ASSERT_EQ(sig36.size(), 256u);
  m = expByMod(BigNum::fromBytes(sig36), rpub.exponent(), rpub.modulus()).toBytes(256);
  // 37 bytes are the zero separator plus the 36 of the digest. Matching the separator as well
  // shows that nothing was inserted in front of the hash.
  EXPECT_EQ(hex(vector<unsigned char>(m.end() - 37, m.end())), "00" + hex(both));
  EXPECT_TRUE(priv->signHashed(HASH_SHA256, both).empty());  // wrong digest length

  // openssl's signature verifies with ours.
  ASSERT_EQ(d.run("openssl dgst -sha384 -sign k.pem -out osig msg"), 0);
  vector<unsigned char> osig = d.read("osig");
  EXPECT_TRUE(pub->verify(HASH_SHA384, msg.data(), msg.size(), osig.data(), osig.size()));
  // Same signature and message under another hash: the digest and the algorithm named in the
  // DigestInfo both differ, so this must fail.
  EXPECT_FALSE(pub->verify(HASH_SHA256, msg.data(), msg.size(), osig.data(), osig.size()));

  // rawPrivate is c^d mod n: it undoes m^e mod n.
  vector<unsigned char> block = unhex("0002");
  // The first two bytes stay 00 02 and the rest become 5a. The leading zero keeps the number below
  // the 2048-bit modulus; a larger number would come back reduced mod n and not equal to block.
  block.resize(256, 0x5a);
  vector<unsigned char> c = expByMod(BigNum::fromBytes(block), rpub.exponent(), rpub.modulus()).toBytes(256);
  EXPECT_EQ(hex(priv->rawPrivate(c)), hex(block));
  // One byte short of the 256-byte modulus: the input length must match, and a refusal is an empty
  // vector.
  EXPECT_TRUE(priv->rawPrivate(c.data(), 255).empty());
  EXPECT_TRUE(priv->rawPrivate(rpub.modulus().toBytes(256)).empty());  // not below n
  // And the generic sign, as certificates use it.
  vector<unsigned char> xsig = priv->sign(HASH_SHA256, msg.data(), msg.size());
  // sign() takes the message and hashes it itself, unlike signHashed; on the openssl side -rawin
  // with -digest does the same.
  d.write("xsig", xsig);
  EXPECT_EQ(d.run("openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -rawin -digest sha256 -in msg -sigfile xsig"),
            0);
}

// Feeds bare numbers to acceptable() first, then patches one byte of a real DER key to see the
// same rules applied by the parsers.
TEST(RsaKey, PublicKeyAcceptanceRules) {
  // Setting bit 2047 makes the length exactly 2048 bits, and adding an odd number makes n odd. The
  // moduli are not products of known primes, so only size, parity and order can decide the
  // outcome.
  BigNum n2048 = (BigNum(1) << 2047) + BigNum(12345);  // odd, 2048 bits
  BigNum n4096 = (BigNum(1) << 4095) + BigNum(12345);
  // 2^16384 + 1 needs 16385 bits, so this row is refused although its exponent, 65537, passes with
  // n2048.
  BigNum n16385 = (BigNum(1) << 16384) + BigNum(1);
  struct Case {
    const BigNum* n;
    BigNum e;
    bool ok;
  } cases[] = {
      {&n2048, BigNum(3), true},
      {&n2048, BigNum(65537), true},
      {&n2048, BigNum(1), false},
      {&n2048, BigNum(2), false},
      {&n2048, BigNum(65536), false},
      {&n2048, n2048, false},                       // e must be below n
      {&n2048, n2048 - BigNum(2), true},            // big e is fine up to 2048 bits
      {&n4096, (BigNum(1) << 63) + BigNum(1), true},  // 64 bits
      {&n4096, (BigNum(1) << 64) + BigNum(1), false},  // 65 bits with n > 2048 bits
      {&n16385, BigNum(65537), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.e.str().c_str()));
    EXPECT_EQ(RsaPublicKey::acceptable(*c.n, c.e), c.ok);
  }
  // An SPKI with exponent 1 (made by hand) is refused by the parser.
  TempDir d;
  // With public exponent 3 the last INTEGER of the file has a single content byte, so it can be
  // replaced without correcting any DER length.
  ASSERT_EQ(d.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out k.pem"), 0);
  ASSERT_EQ(d.run("openssl pkey -in k.pem -pubout -outform DER -out pub.der"), 0);
  vector<unsigned char> spki = d.read("pub.der");
  ASSERT_TRUE(RsaPublicKey::parse(spki));
  // The file ends in 02 01 03 (tag, length, value). Confirming the tag here ensures that
  // spki.back() is the exponent and not part of the modulus.
  ASSERT_EQ(spki[spki.size() - 3], 0x02);  // INTEGER 1 byte: 03
  spki.back() = 0x01;
  EXPECT_FALSE(RsaPublicKey::parse(spki));
  EXPECT_FALSE(parsePkcs8PublicKey(spki));
  // 1 was refused for being too small; 4 is large enough but even, so it tests the parity rule.
  spki.back() = 0x04;
  EXPECT_FALSE(parsePkcs8PublicKey(spki));
  // Read afresh because spki has been patched. With the original exponent back in place, the extra
  // byte is the only thing left to refuse.
  vector<unsigned char> trailing = d.read("pub.der");
  trailing.push_back(0);
  EXPECT_FALSE(parsePkcs8PublicKey(trailing));
}

// ECDSA verification the way the TLS engine does it, over this library's
// big numbers and curve.
bool engineVerify(const EcPublicKey& pub, const vector<unsigned char>& digest, const vector<unsigned char>& sig) {
  const ECParams& p = pub.params();
  BigNum r, s;
  // Both numbers must lie in 1 to n - 1. This has to come before the inverse below, since s = 0
  // has none.
  if (!decodeEcdsaSignature(sig, r, s) || r.isZero() || s.isZero() || r >= p.n || s >= p.n) return false;
  BigNum e = BigNum::fromBytes(digest);
  // ECDSA uses only the leftmost bits of the digest, as many as the order has. SHA-256 on P-192
  // drops 256 - 192 = 64 bits; SHA-512 on P-521 drops none, as 512 is less than 521.
  if (digest.size() * 8 > p.n.bitLength()) e = e >> (digest.size() * 8 - p.n.bitLength());
  // With w = s^-1, the sum u1 G + u2 Q equals s^-1 (e + r d) G, which is k G for a genuine
  // signature, so its x coordinate gives r again.
  BigNum w = invByMod(s, p.n);
  BigNum u1 = BigNum::mulMod(e, w, p.n), u2 = BigNum::mulMod(r, w, p.n);
  WCurve curve(p);
  ECPoint R = curve.mul2add(u1, u2, pub.point());
  // Infinity has no x coordinate and is ruled out first. x is a field element and can be larger
  // than n, hence the reduction before comparing.
  return !R.infinity && (R.x % p.n) == r;
}

// ECDSA signing the way the TLS engine does it: a random nonce k, R = k G,
// s = k^-1 (e + r d) mod n (the nonce's inverse modulo the order).
vector<unsigned char> engineSign(const EcPrivateKey& key, const vector<unsigned char>& digest) {
  const ECParams& p = key.params();
  BigNum e = BigNum::fromBytes(digest);
  if (digest.size() * 8 > p.n.bitLength()) e = e >> (digest.size() * 8 - p.n.bitLength());
  WCurve curve(p);
  BigNum k, kInv;
  // k is drawn relative to the order n. If the generator fails or k has no inverse, the result is
  // an empty vector, which the callers then see as a signature that does not verify.
  if (!randomBigNum(p.n, getDefaultRng(), k) || !invByMod(k, p.n, kInv)) return vector<unsigned char>();
  BigNum r = curve.mulGenerator(k).x % p.n;
  // e is reduced first because even after the shift it has as many bits as n and may still be
  // larger than it.
  BigNum s = BigNum::mulMod(kInv, BigNum::addMod(e % p.n, BigNum::mulMod(r, key.privateScalar(), p.n), p.n), p.n);
  return encodeEcdsaSignature(r, s);
}

TEST(EcKey, OpensslKeysOnEveryCurve) {
  // The order matters: entry i has curve number i + 1, so P-192 is 1 and P-521 is 5. Both the
  // curve() check and the fromPoint and fromScalar calls rely on it.
  const char* curves[] = {"P-192", "P-224", "P-256", "P-384", "P-521"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(curves[i]);
    TempDir d;
    ASSERT_EQ(d.run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curves[i] +
                    " -pkeyopt ec_param_enc:named_curve -out k.pem"),
              0);
    ASSERT_EQ(d.run("openssl ec -in k.pem -outform DER -out k.der"), 0);
    ASSERT_EQ(d.run("openssl pkey -in k.pem -pubout -outform DER -out pub.der"), 0);
    auto priv = EcPrivateKey::parse(d.read("k.der"));
    ASSERT_TRUE(priv);
    EXPECT_EQ(priv->curve(), i + 1);
    EXPECT_EQ(hex(priv->libraryDer()), hex(d.read("k.der")));
    EXPECT_FALSE(RsaPrivateKey::parse(d.read("k.der")));
    auto pubAny = parsePkcs8PublicKey(d.read("pub.der"));
    ASSERT_TRUE(pubAny);
    ASSERT_EQ(pubAny->type(), KEY_EC);
    const EcPublicKey& pub = static_cast<const EcPublicKey&>(*pubAny);
    EXPECT_TRUE(priv->matches(pub));
    WCurve curve(priv->params());
    ASSERT_TRUE(curve.valid());
    // Recomputes the public point as scalar times generator, so the private key from one file is
    // tied to the public key from the other by arithmetic and not only by matches().
    ECPoint q = curve.mulGenerator(priv->privateScalar());
    EXPECT_EQ(q.x, pub.point().x);
    EXPECT_EQ(q.y, pub.point().y);

    // openssl's ECDSA signature passes the engine-style check.
    vector<unsigned char> msg = bytes(kMessage);
    d.write("msg", msg);
    ASSERT_EQ(d.run("openssl dgst -sha256 -sign k.pem -out osig msg"), 0);
    vector<unsigned char> digest = calcDigest(HASH_SHA256, msg);
    EXPECT_TRUE(engineVerify(pub, digest, d.read("osig")));
    vector<unsigned char> wrong = digest;
    // The change is in the first byte on purpose. On P-192 only the first 24 of the 32 digest
    // bytes are used, so a change in the last one would vanish in the shift and the signature
    // would still pass.
    wrong[0] ^= 1;
    EXPECT_FALSE(engineVerify(pub, wrong, d.read("osig")));
    // Our signature passes openssl.
    vector<unsigned char> sig = priv->sign(HASH_SHA256, msg.data(), msg.size());
    d.write("sig", sig);
    EXPECT_EQ(d.run("openssl dgst -sha256 -verify pub.der -keyform DER -signature sig msg"), 0);
    EXPECT_TRUE(engineVerify(pub, digest, sig));
    // Engine-style signatures (new nonces each time, SHA-256 and SHA-512
    // digests) pass openssl and the library.
    for (int round = 0; round < 3; ++round) {
      // ECDSA with a random nonce gives a different signature each time, so the results can only
      // be verified, not compared with a fixed value.
      vector<unsigned char> mine = engineSign(*priv, digest);
      d.write("esig", mine);
      EXPECT_EQ(d.run("openssl dgst -sha256 -verify pub.der -keyform DER -signature esig msg"), 0);
      EXPECT_TRUE(pub.verify(HASH_SHA256, msg.data(), msg.size(), mine.data(), mine.size()));
      // A 64-byte digest is longer than every order here except that of P-521, so the truncation
      // runs on the other four curves; P-256 drops 256 bits.
      vector<unsigned char> long512 = engineSign(*priv, calcDigest(HASH_SHA512, msg));
      d.write("esig512", long512);
      EXPECT_EQ(d.run("openssl dgst -sha512 -verify pub.der -keyform DER -signature esig512 msg"), 0);
    }

    // The public key from a named group's uncompressed point.
    size_t len = priv->params().byteLength();
    // The encoding is 04, x, y with both coordinates padded to len bytes. For P-521 len is 66,
    // giving 1 + 2 * 66 = 133 bytes.
    vector<unsigned char> point = pub.point().encodeUncompressed(len);
    auto fromPoint = EcPublicKey::fromPoint(i + 1, point.data(), point.size());
    ASSERT_TRUE(fromPoint);
    EXPECT_TRUE(priv->matches(*fromPoint));
    vector<unsigned char> zero(point);
    // Starts at 1 to keep the 04 format byte, so the refusal is due to the coordinates and not to
    // the prefix.
    for (size_t k = 1; k < zero.size(); ++k) zero[k] = 0;
    EXPECT_FALSE(EcPublicKey::fromPoint(i + 1, zero.data(), zero.size()));
    vector<unsigned char> off(point);
    // Alters only the low bit of y; with x unchanged the pair no longer satisfies the curve
    // equation.
    off.back() ^= 1;
    EXPECT_FALSE(EcPublicKey::fromPoint(i + 1, off.data(), off.size()));
    EXPECT_FALSE(EcPublicKey::fromPoint(i + 1, point.data(), point.size() - 1));
    // 6 is one past the last curve number in the table, paired with a point that is otherwise
    // good.
    EXPECT_FALSE(EcPublicKey::fromPoint(6, point.data(), point.size()));
    // A key from the scalar alone is the same key.
    auto again = EcPrivateKey::fromScalar(i + 1, priv->privateScalar());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->matches(pub));
  }
}

TEST(EcdsaDer, StrictSignatureEncoding) {
  // 0x80 has its top bit set and would read as a negative DER INTEGER, so it becomes 00 80. Each
  // INTEGER then takes 2 + 2 bytes, and the outer length is 8.
  BigNum r(0x1234), s(0x80);  // s needs a leading zero byte
  vector<unsigned char> der = encodeEcdsaSignature(r, s);
  EXPECT_EQ(hex(der), "30080202123402020080");
  BigNum r2, s2;
  ASSERT_TRUE(decodeEcdsaSignature(der, r2, s2));
  EXPECT_EQ(r2, r);
  EXPECT_EQ(s2, s);
  der.push_back(0);  // trailing byte
  EXPECT_FALSE(decodeEcdsaSignature(der, r2, s2));
  // The outer length is 9 to fit the longer r, so the needless zero before 0x12 is the only
  // departure from DER.
  EXPECT_FALSE(decodeEcdsaSignature(unhex("3009020300123402020080"), r2, s2));  // padded integer
  EXPECT_FALSE(decodeEcdsaSignature(unhex("30810802021234020200 80"), r2, s2));   // long-form length
  // The second INTEGER announces two bytes, but the sequence ends right after its length byte.
  EXPECT_FALSE(decodeEcdsaSignature(unhex("3006020212340202"), r2, s2));
}

// All four fields are hex text. priv is the 32-byte seed, not an expanded key, and sig is the full
// 64-byte signature.
struct Ed25519Case {
  const char* priv;
  const char* pub;
  const char* msg;
  const char* sig;
};

TEST(Ed25519, Rfc8032VectorsAndOpenssl) {
  const Ed25519Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
  };
  for (const Ed25519Case& c : cases) {
    SCOPED_TRACE(c.pub);
    vector<unsigned char> priv = unhex(c.priv), msg = unhex(c.msg), sig = unhex(c.sig);
    EXPECT_EQ(hex(eddsa::get_public_key(priv)), c.pub);
    auto key = Ed25519PrivateKey::fromRaw(priv.data());
    ASSERT_TRUE(key);
    // Ed25519 derives its nonce from the key and the message, so the signature is deterministic
    // and can be compared byte for byte, unlike ECDSA above.
    EXPECT_EQ(hex(key->sign(msg)), c.sig);
    auto pub = Ed25519PublicKey::fromRaw(unhex(c.pub).data());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->verify(msg, sig));
    sig[10] ^= 4;
    EXPECT_FALSE(pub->verify(msg, sig));
    sig.pop_back();
    EXPECT_FALSE(pub->verify(msg, sig));
  }
  EXPECT_TRUE(eddsa::get_public_key(unhex("00112233")).empty());

  TempDir d;
  ASSERT_EQ(d.run("openssl genpkey -algorithm ED25519 -outform DER -out k.der"), 0);
  ASSERT_EQ(d.run("openssl pkey -inform DER -in k.der -pubout -outform DER -out pub.der"), 0);
  auto key = Ed25519PrivateKey::parse(d.read("k.der"));
  ASSERT_TRUE(key);
  EXPECT_FALSE(RsaPrivateKey::parse(d.read("k.der")));
  EXPECT_FALSE(EcPrivateKey::parse(d.read("k.der")));
  // Ed25519 and X25519 keys share the same PKCS#8 layout with a 32-byte value, so the algorithm
  // identifier is what tells them apart.
  EXPECT_FALSE(X25519PrivateKey::parse(d.read("k.der")));
  auto generic = parsePrivateKey(key->libraryDer());  // PKCS#8 round trip
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->type(), KEY_ED25519);
  vector<unsigned char> msg = bytes(kMessage);
  d.write("msg", msg);
  d.write("sig", key->sign(msg));
  // Ed25519 signs the whole message, so -rawin is given without a digest option.
  EXPECT_EQ(d.run("openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -rawin -in msg -sigfile sig"), 0);
  ASSERT_EQ(d.run("openssl pkeyutl -sign -inkey k.der -keyform DER -rawin -in msg -out osig"), 0);
  auto pub = parsePkcs8PublicKey(d.read("pub.der"));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->type(), KEY_ED25519);
  EXPECT_TRUE(static_cast<Ed25519PublicKey&>(*pub).verify(msg, d.read("osig")));
  EXPECT_TRUE(key->matches(*pub));
}

// Reports failure and leaves the buffer untouched, so a caller that ignored the result would build
// a key from whatever the buffer held.
class FailingRng : public Rng {
 public:
  bool fill(void*, size_t) override { return false; }
};

TEST(X25519, Rfc7748KeysAndAgreementWithOpenssl) {
  vector<unsigned char> alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  vector<unsigned char> bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto a = X25519PrivateKey::fromRaw(alice.data());
  auto b = X25519PrivateKey::fromRaw(bob.data());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hex(a->publicValue()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(b->publicValue()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public value, and both must reach the
  // same secret.
  vector<unsigned char> k1 = a->exchangeKeys(b->publicValue()), k2 = b->exchangeKeys(a->publicValue());
  EXPECT_EQ(hex(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(k1), hex(k2));
  ASSERT_EQ(k1.size(), 32u);
  // The openssl command derives the same secret.
  TempDir d;
  ASSERT_EQ(d.run("openssl genpkey -algorithm X25519 -outform DER -out peer.der"), 0);
  ASSERT_EQ(d.run("openssl pkey -inform DER -in peer.der -pubout -outform DER -out peerpub.der"), 0);
  auto peerPub = parsePkcs8PublicKey(d.read("peerpub.der"));
  ASSERT_TRUE(peerPub);
  ASSERT_EQ(peerPub->type(), KEY_X25519);
  vector<unsigned char> peerRaw = static_cast<X25519PublicKey&>(*peerPub).raw();
  // openssl needs a complete SubjectPublicKeyInfo for -peerkey, whereas exchangeKeys takes the
  // bare 32 bytes.
  d.write("mypub.der", a->publicKey()->spki());
  ASSERT_EQ(d.run("openssl pkeyutl -derive -inkey peer.der -keyform DER -peerkey mypub.der -peerform DER -out z"), 0);
  EXPECT_EQ(hex(a->exchangeKeys(peerRaw)), hex(d.read("z")));
  auto parsed = X25519PrivateKey::parse(d.read("peer.der"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(hex(parsed->publicValue()), hex(peerRaw));
  // Refusals: wrong length, a small-order point (all-zero result), a broken rng.
  EXPECT_TRUE(a->exchangeKeys(peerRaw.data(), 31).empty());
  vector<unsigned char> zero;
  zero.resize(32);
  EXPECT_TRUE(a->exchangeKeys(zero).empty());
  FailingRng broken;
  EXPECT_FALSE(X25519PrivateKey::generatePrivKey(broken));
  auto fresh = X25519PrivateKey::generatePrivKey(getDefaultRng());
  ASSERT_TRUE(fresh);
  // A fresh key has no published values to compare with, so it is checked by agreeing with a key
  // already proven above.
  EXPECT_EQ(hex(fresh->exchangeKeys(a->publicValue())), hex(a->exchangeKeys(fresh->publicValue())));
}

}  // namespace
