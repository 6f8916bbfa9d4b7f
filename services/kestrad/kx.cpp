// Key exchange and signatures of the handshakes: ephemeral keys, premaster
// secrets, the DigitallySigned form, and RSA, ECDSA and Ed25519 signing and
// checking. The protocol maths (ECDSA, the RSA padding checks, DH) is done
// here over the library's numbers and curves.
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/asn1.h"
#include "services/kestrad/include/qtls/key_material.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"

namespace qtls {

using qcrypt::BigNum;
using qcrypt::ECPoint;
using qcrypt::HashID;
using qcrypt::KeyType;

// ---- groups and curves

int curveForGroup(uint16_t group) {
  switch (group) {
    case GROUP_P192: return 1;
    case GROUP_P224: return 2;
    case GROUP_P256: return 3;
    case GROUP_P384: return 4;
    case GROUP_P521: return 5;
  }
  return 0;
}

uint16_t groupForCurve(int curve) {
  static const uint16_t kGroups[] = {0, GROUP_P192, GROUP_P224, GROUP_P256, GROUP_P384, GROUP_P521};
  return curve >= 1 && curve <= 5 ? kGroups[curve] : 0;
}

const qcrypt::WCurve* curveObject(int curve) {
  // Made on first use and kept: building the group is the costly part of
  // every curve operation. Heap objects, so nothing is torn down after the
  // crypto library's own exit clean-up.
  static qcrypt::WCurve* curves[6] = {};
  if (curve < 1 || curve > 5) return nullptr;
  if (!curves[curve]) {
    const qcrypt::ECParams* params = qcrypt::getECParamsByNumber(curve);
    if (!params) return nullptr;
    curves[curve] = new qcrypt::WCurve(*params);
  }
  return curves[curve]->valid() ? curves[curve] : nullptr;
}

vector<unsigned char> KxKey::publicValue() const {
  switch (type) {
    case qcrypt::KEY_DH: return y.toBytes();
    case qcrypt::KEY_EC: {
      const qcrypt::ECParams* params = qcrypt::getECParamsByNumber(curve);
      return params ? q.encodeUncompressed(params->byteLength()) : vector<unsigned char>();
    }
    case qcrypt::KEY_X25519: return x25519 ? x25519->publicValue() : x25519Peer;
    default: return vector<unsigned char>();
  }
}

// ---- the fixed DHE group

// A 2048-bit safe prime p = 2q + 1 for which 5 is a quadratic non-residue,
// so that 5 generates the whole group of order 2q.
void fixedDhGroup(BigNum& p, BigNum& g) {
  static const unsigned char kPrime[256] = {
#include "services/kestrad/dh_prime.inc"
  };
  p = BigNum::fromBytes(kPrime, sizeof kPrime);
  g = BigNum(5);
}

// ---- ephemeral keys

bool makeEcKey(int curve, qcrypt::Rng& rng, KxKey& out) {
  const qcrypt::WCurve* c = curveObject(curve);
  if (!c) return false;
  BigNum d;
  if (!qcrypt::randomBigNum(c->params().n, rng, d)) return false;
  ECPoint q = c->mulGenerator(d);
  if (q.infinity) return false;
  out.type = qcrypt::KEY_EC;
  out.curve = curve;
  out.d = d;
  out.q = q;
  return true;
}

bool makeDhKey(const BigNum& p, const BigNum& g, qcrypt::Rng& rng, KxKey& out) {
  BigNum two(2);
  if (p <= BigNum(5) || g.isZero()) return false;
  BigNum x;
  if (!qcrypt::randomBigNum(p - two, rng, x)) return false;
  out.type = qcrypt::KEY_DH;
  out.p = p;
  out.g = g;
  out.x = x;
  out.y = qcrypt::expByMod(g, x, p);
  return !out.y.isZero();
}

bool makeX25519Key(qcrypt::Rng& rng, KxKey& out) {
  out.x25519 = qcrypt::X25519PrivateKey::generatePrivKey(rng);
  if (!out.x25519) return false;
  out.type = qcrypt::KEY_X25519;
  return true;
}

// ---- shared secrets

vector<unsigned char> ecdhShared(const KxKey& own, const ECPoint& peer) {
  vector<unsigned char> out;
  if (own.type != qcrypt::KEY_EC) return out;
  const qcrypt::WCurve* c = curveObject(own.curve);
  if (!c || peer.infinity) return out;
  if (peer.x.isZero() && peer.y.isZero()) return out;
  if (qcrypt::getBForECCurve(c->params()).isZero() || !c->isOnCurve(peer)) return out;
  ECPoint z = c->mul(own.d, peer);
  if (z.infinity) return out;
  return z.x.toBytes(c->params().byteLength());
}

vector<unsigned char> dhShared(const KxKey& own, const BigNum& peerY) {
  vector<unsigned char> out;
  if (own.type != qcrypt::KEY_DH) return out;
  BigNum one(1);
  if (peerY <= one || peerY >= own.p - one) return out;
  // TLS uses Z without its leading zero bytes as the premaster (RFC 5246,
  // 8.1.2): padding it to the length of p would give a different master
  // secret from the peer's whenever Z is short, about one handshake in 256.
  BigNum z = qcrypt::expByMod(peerY, own.x, own.p);
  return z.toBytes();
}

vector<unsigned char> x25519Shared(const KxKey& own, const unsigned char* peer, size_t n) {
  if (own.type != qcrypt::KEY_X25519 || !own.x25519 || n != 32) return vector<unsigned char>();
  vector<unsigned char> z = own.x25519->exchangeKeys(peer, n);
  if (z.size() != 32) return vector<unsigned char>();
  return z;
}

// ---- RSA key transport

vector<unsigned char> rsaEncryptPremaster(const qcrypt::RsaPublicKey& key, const unsigned char* premaster,
                                          qcrypt::Rng& rng) {
  size_t k = key.modulusBytes();
  vector<unsigned char> out;
  if (k < 48 + 11) return out;
  vector<unsigned char> block;
  block.resize(k, 0);
  block[1] = 2;
  size_t psEnd = k - 48 - 1;
  if (!rng.fill(block.data() + 2, psEnd - 2)) return out;
  for (size_t i = 2; i < psEnd; ++i) {
    while (block[i] == 0)
      if (!rng.fill(&block[i], 1)) return out;
  }
  block[psEnd] = 0;
  memcpy(block.data() + psEnd + 1, premaster, 48);
  BigNum m = BigNum::fromBytes(block);
  secureWipe(block.data(), block.size());
  BigNum c = qcrypt::expByMod(m, key.exponent(), key.modulus());
  return c.toBytes(k);
}

// Constant-time helpers: all-ones when the condition holds, else 0.
static inline unsigned ctIsZero(unsigned v) { return 0u - (((v | (0u - v)) >> 31) ^ 1u); }
static inline unsigned ctEq(unsigned a, unsigned b) { return ctIsZero(a ^ b); }

void rsaDecryptPremaster(const qcrypt::RsaPrivateKey& key, const unsigned char* c, size_t n,
                         uint16_t offeredVersion, qcrypt::Rng& rng, unsigned char out[48]) {
  // The random premaster comes first, so every path below costs the same
  // and a bad block is never told apart from a good one.
  unsigned char fallback[48];
  if (!rng.fill(fallback, sizeof fallback)) memset(fallback, 0, sizeof fallback);
  // The library's private operation runs with blinding.
  vector<unsigned char> m = key.rawPrivate(c, n);
  size_t k = key.modulusBytes();
  unsigned good = 0;
  if (m.size() == k && k >= 48 + 11) {
    good = ctIsZero(m[0]) & ctEq(m[1], 2);
    // The zero byte must stand exactly 48 bytes before the end, and every
    // padding byte before it must be non-zero.
    size_t zeroPos = k - 49;
    unsigned paddingOk = ~0u;
    for (size_t i = 2; i < zeroPos; ++i) paddingOk &= ~ctIsZero(m[i]);
    good &= paddingOk & ctIsZero(m[zeroPos]);
    good &= ctEq(m[zeroPos + 1], offeredVersion >> 8) & ctEq(m[zeroPos + 2], offeredVersion & 0xff);
    for (size_t i = 0; i < 48; ++i)
      out[i] = (unsigned char)((m[zeroPos + 1 + i] & good) | (fallback[i] & ~good));
  } else {
    memcpy(out, fallback, 48);
  }
  if (!m.empty()) secureWipe(m.data(), m.size());
  secureWipe(fallback, sizeof fallback);
}

// ---- DigitallySigned

// MD5 (hash byte 1) is never used for a signature in either direction:
// its collisions are cheap enough to forge a transcript (the SLOTH attacks
// on TLS 1.2 client authentication).
static bool hashFromByte(uint8_t b, HashID& out) {
  switch (b) {
    case 2: out = qcrypt::HASH_SHA1; return true;
    case 4: out = qcrypt::HASH_SHA256; return true;
    case 5: out = qcrypt::HASH_SHA384; return true;
    case 6: out = qcrypt::HASH_SHA512; return true;
    case 8: out = qcrypt::HASH_NONE; return true;
  }
  return false;
}

static uint8_t byteFromHash(HashID h) {
  switch (h) {
    case qcrypt::HASH_MD5: return 1;
    case qcrypt::HASH_SHA1: return 2;
    case qcrypt::HASH_SHA256: return 4;
    case qcrypt::HASH_SHA384: return 5;
    case qcrypt::HASH_SHA512: return 6;
    default: return 0;
  }
}

// Signature byte of a key type: RSA 1, EC 3, Ed25519 7; 0 for others.
static uint8_t sigByteOf(KeyType t) {
  switch (t) {
    case qcrypt::KEY_RSA: return 1;
    case qcrypt::KEY_EC: return 3;
    case qcrypt::KEY_ED25519: return 7;
    default: return 0;
  }
}

bool readDigitallySigned(TlsReader& r, uint16_t version, KeyType keyType, HashID& hash, const unsigned char*& sig,
                         size_t& sigLen) {
  if (isTls12(version)) {
    uint8_t hashByte = 0, sigByte = 0;
    if (!r.readU8(hashByte) || !r.readU8(sigByte)) return false;
    cout << "signHashAlgo:" << unsigned(hashByte) << " signAlgo:" << unsigned(sigByte) << endl;
    if (!hashFromByte(hashByte, hash)) return false;
    uint8_t want = sigByteOf(keyType);
    if (want == 0 || sigByte != want) return false;
  } else {
    if (keyType == qcrypt::KEY_RSA)
      hash = qcrypt::HASH_MD5_SHA1;
    else if (keyType == qcrypt::KEY_EC)
      hash = qcrypt::HASH_SHA1;
    else
      return false;
  }
  return r.readVector16(sig, sigLen);
}

bool chooseSignatureHash(KeyType keyType, uint16_t version, const vector<SigHashPair>& pairs, HashID& out) {
  if (!isTls12(version)) {
    if (keyType == qcrypt::KEY_RSA) {
      out = qcrypt::HASH_MD5_SHA1;
      return true;
    }
    if (keyType == qcrypt::KEY_EC) {
      out = qcrypt::HASH_SHA1;
      return true;
    }
    return false;
  }
  uint8_t s = sigByteOf(keyType);
  if (s == 0) return false;
  if (pairs.empty()) {
    out = qcrypt::HASH_SHA1;
    return true;
  }
  auto listed = [&pairs](uint8_t h, uint8_t sig) {
    for (const SigHashPair& p : pairs)
      if (p.hash == h && p.sig == sig) return true;
    return false;
  };
  if (keyType == qcrypt::KEY_ED25519 && listed(8, 7)) {
    out = qcrypt::HASH_NONE;
    return true;
  }
  static const struct {
    uint8_t byte;
    HashID id;
  } kOrder[] = {{2, qcrypt::HASH_SHA1},
                {4, qcrypt::HASH_SHA256},
                {5, qcrypt::HASH_SHA384},
                {6, qcrypt::HASH_SHA512}};
  for (const auto& o : kOrder) {
    if (listed(o.byte, s)) {
      out = o.id;
      return true;
    }
  }
  return false;
}

// e: the digest as a number, cut to the bit length of the order n.
static BigNum digestToScalar(const vector<unsigned char>& digest, const BigNum& n) {
  BigNum e = BigNum::fromBytes(digest);
  size_t digestBits = digest.size() * 8;
  size_t orderBits = n.bitLength();
  if (digestBits > orderBits) e = e >> (digestBits - orderBits);
  return e;
}

vector<unsigned char> ecdsaSignDigest(const qcrypt::EcPrivateKey& key, const vector<unsigned char>& digest,
                                      qcrypt::Rng& rng) {
  const qcrypt::WCurve* c = curveObject(key.curve());
  if (!c || digest.empty()) return vector<unsigned char>();
  const BigNum& n = c->params().n;
  BigNum e = digestToScalar(digest, n);
  // k is drawn from [1, n); a zero r or s means a new k (never a zero
  // signature). A broken rng ends the loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    BigNum k;
    if (!qcrypt::randomBigNum(n, rng, k)) return vector<unsigned char>();
    ECPoint R = c->mulGenerator(k);
    if (R.infinity) continue;
    BigNum r = R.x % n;
    if (r.isZero()) continue;
    BigNum kInv;
    if (!qcrypt::invByMod(k, n, kInv)) continue;
    BigNum s = BigNum::mulMod(kInv, BigNum::addMod(e, BigNum::mulMod(r, key.privateScalar(), n), n), n);
    if (s.isZero()) continue;
    return qcrypt::encodeEcdsaSignature(r, s);
  }
  return vector<unsigned char>();
}

bool ecdsaVerifyDigest(int curve, const ECPoint& q, const vector<unsigned char>& digest, const unsigned char* sig,
                       size_t sigLen) {
  const qcrypt::WCurve* c = curveObject(curve);
  if (!c || digest.empty()) return false;
  const BigNum& n = c->params().n;
  BigNum r, s;
  if (!qcrypt::decodeEcdsaSignature(sig, sigLen, r, s)) return false;
  if (r.isZero() || s.isZero() || r >= n || s >= n) return false;
  BigNum e = digestToScalar(digest, n);
  BigNum w;
  if (!qcrypt::invByMod(s, n, w)) return false;
  BigNum u1 = BigNum::mulMod(e % n, w, n);
  BigNum u2 = BigNum::mulMod(r, w, n);
  ECPoint R = c->mul2add(u1, u2, q);
  if (R.infinity) return false;
  return (R.x % n) == r;
}

bool rsaVerifyDigest(const qcrypt::RsaPublicKey& key, HashID hash, const vector<unsigned char>& digest,
                     const unsigned char* sig, size_t sigLen) {
  size_t k = key.modulusBytes();
  if (sigLen != k || digest.empty()) return false;
  BigNum sNum = BigNum::fromBytes(sig, sigLen);
  if (sNum >= key.modulus()) return false;
  vector<unsigned char> m = qcrypt::expByMod(sNum, key.exponent(), key.modulus()).toBytes(k);
  // The expected block, compared whole: 00 01 FF..FF 00 and the bare
  // 36-byte digest (MD5+SHA-1) or the exact DigestInfo. Nothing the
  // signer chose may differ, so no trailing or re-encoded bytes pass.
  vector<unsigned char> t =
      hash == qcrypt::HASH_MD5_SHA1 ? digest : qcrypt::encodeDigestInfo(hash, digest);
  if (t.empty() || t.size() + 11 > k || m.size() != k) return false;
  vector<unsigned char> expected;
  expected.resize(k, 0xff);
  expected[0] = 0;
  expected[1] = 1;
  expected[k - t.size() - 1] = 0;
  memcpy(expected.data() + k - t.size(), t.data(), t.size());
  return memcmp(m.data(), expected.data(), k) == 0;
}

bool signAndAppendDigitallySigned(const qcrypt::PrivateKey& key, HashID hash, const unsigned char* data, size_t n,
                                  uint16_t version, qcrypt::Rng& rng, vector<unsigned char>& out) {
  vector<unsigned char> sig;
  switch (key.type()) {
    case qcrypt::KEY_RSA: {
      vector<unsigned char> digest = qcrypt::calcDigest(hash, data, n);
      // The library's signing runs with blinding.
      if (!digest.empty()) sig = static_cast<const qcrypt::RsaPrivateKey&>(key).signHashed(hash, digest);
      break;
    }
    case qcrypt::KEY_EC: {
      vector<unsigned char> digest = qcrypt::calcDigest(hash, data, n);
      if (!digest.empty()) sig = ecdsaSignDigest(static_cast<const qcrypt::EcPrivateKey&>(key), digest, rng);
      break;
    }
    case qcrypt::KEY_ED25519:
      sig = static_cast<const qcrypt::Ed25519PrivateKey&>(key).sign(data, n);
      break;
    default:
      TLS_ASSERT(false);
  }
  if (sig.empty()) return false;
  if (isTls12(version)) {
    if (key.type() == qcrypt::KEY_ED25519) {
      putU8(out, 8);
      putU8(out, 7);
    } else {
      putU8(out, byteFromHash(hash));
      putU8(out, sigByteOf(key.type()));
    }
  }
  putU16(out, uint16_t(sig.size()));
  putBytes(out, sig);
  return true;
}

bool verifySignature(const qcrypt::PublicKey& key, HashID hash, const unsigned char* data, size_t n,
                     const unsigned char* sig, size_t sigLen) {
  switch (key.type()) {
    case qcrypt::KEY_RSA: {
      vector<unsigned char> digest = qcrypt::calcDigest(hash, data, n);
      if (rsaVerifyDigest(static_cast<const qcrypt::RsaPublicKey&>(key), hash, digest, sig, sigLen)) return true;
      cout << "[TLS][ERR] wrong RSA signataure" << endl;
      return false;
    }
    case qcrypt::KEY_EC: {
      const qcrypt::EcPublicKey& ec = static_cast<const qcrypt::EcPublicKey&>(key);
      vector<unsigned char> digest = qcrypt::calcDigest(hash, data, n);
      if (ecdsaVerifyDigest(ec.curve(), ec.point(), digest, sig, sigLen)) return true;
      cout << "[TLS][ERR] wrong ECDSA signataure" << endl;
      return false;
    }
    case qcrypt::KEY_ED25519:
      if (static_cast<const qcrypt::Ed25519PublicKey&>(key).verify(data, n, sig, sigLen)) return true;
      cout << "[TLS][ERR] wrong ED25519 signataure" << endl;
      return false;
    default:
      return false;
  }
}

}  // namespace qtls
