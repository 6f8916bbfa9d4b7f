// Public and private keys: RSA, EC on the NIST curves, Ed25519 and X25519.
// Every key holds an OpenSSL EVP_PKEY and hands it out (handle()), because
// the certificate code mixes these objects with direct OpenSSL calls.
// Private keys are wiped when freed (OpenSSL clears its key material).
//
// Parsers return an owned object or nullptr; nothing may follow the DER.
#pragma once

#include <stddef.h>

#include <memory>

#include <openssl/types.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/bignum.h"
#include "platform/qcrypt/curve.h"
#include "platform/qcrypt/digest.h"

namespace qcrypt {

class Rng;

enum KeyType {
  KEY_NONE = 0,
  KEY_RSA = 1,
  KEY_DH = 2,
  KEY_EC = 3,  // a NIST prime curve (P-192 .. P-521)
  KEY_ED25519 = 4,
  KEY_X25519 = 5,
};

class PublicKey {
 public:
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  virtual ~PublicKey();

  virtual KeyType type() const = 0;
  // SubjectPublicKeyInfo DER.
  vector<unsigned char> spki() const;
  // Checks a signature over data the way X.509 objects are signed: RSA
  // PKCS#1 v1.5, ECDSA (DER signature) or Ed25519 (id HASH_NONE).
  bool verify(HashID id, const void* data, size_t n, const unsigned char* sig, size_t sigLen) const;
  // Text form for debug output.
  virtual string str() const;

  EVP_PKEY* handle() const { return mKey; }

 protected:
  explicit PublicKey(EVP_PKEY* key);  // takes the reference
  EVP_PKEY* mKey;
};

class PrivateKey {
 public:
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  virtual ~PrivateKey();

  virtual KeyType type() const = 0;
  // The public half.
  std::unique_ptr<PublicKey> publicKey() const;
  // True when the public key is this key's public half (certificate check).
  bool matches(const PublicKey& pub) const;
  bool matches(EVP_PKEY* pub) const;
  // The key's own DER: PKCS#1 RSAPrivateKey for RSA, SEC 1 ECPrivateKey
  // (named curve) for EC, PKCS#8 PrivateKeyInfo for the others.
  vector<unsigned char> libraryDer() const;
  // Signs data the way X.509 objects are signed (see PublicKey::verify);
  // empty on failure.
  vector<unsigned char> sign(HashID id, const void* data, size_t n) const;

  EVP_PKEY* handle() const { return mKey; }

 protected:
  explicit PrivateKey(EVP_PKEY* key);  // takes the reference
  EVP_PKEY* mKey;
};

// ---- RSA

class RsaPublicKey : public PublicKey {
 public:
  // From a SubjectPublicKeyInfo. Accepted only when the exponent is odd,
  // 3 <= e < n, n has at most 16384 bits, and e has at most 64 bits when n
  // has more than 2048 bits.
  static std::unique_ptr<RsaPublicKey> parse(const unsigned char* der, size_t n);
  static std::unique_ptr<RsaPublicKey> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  // Wraps an OpenSSL key (taking the reference) under the same rules;
  // nullptr (and the reference released) when refused.
  static std::unique_ptr<RsaPublicKey> fromHandle(EVP_PKEY* key);
  // The acceptance rules alone.
  static bool acceptable(const BigNum& n, const BigNum& e);

  KeyType type() const override { return KEY_RSA; }
  const BigNum& modulus() const { return mN; }
  const BigNum& exponent() const { return mE; }
  size_t modulusBytes() const { return mN.byteLength(); }
  // "[RSA-PUBLIC]\nmodulus: <n>\npublicExponent: <e>"
  string str() const override;

  // The digest inside a DigestInfo DER (strict DER, nothing following) when
  // its algorithm is the one of id; empty otherwise.
  static vector<unsigned char> parseHashFromDerEncoded(const vector<unsigned char>& der, HashID id);
  static vector<unsigned char> parseHashFromDerEncoded(const unsigned char* der, size_t n, HashID id);

 private:
  RsaPublicKey(EVP_PKEY* key, const BigNum& n, const BigNum& e);
  BigNum mN;
  BigNum mE;
};

class RsaPrivateKey : public PrivateKey {
 public:
  // From a PKCS#1 RSAPrivateKey DER.
  static std::unique_ptr<RsaPrivateKey> parse(const unsigned char* der, size_t n);
  static std::unique_ptr<RsaPrivateKey> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  static std::unique_ptr<RsaPrivateKey> fromHandle(EVP_PKEY* key);

  KeyType type() const override { return KEY_RSA; }
  const BigNum& modulus() const { return mN; }
  const BigNum& exponent() const { return mE; }
  size_t modulusBytes() const { return mN.byteLength(); }

  // PKCS#1 v1.5 signature of a digest computed with id: a DigestInfo, or
  // the bare 36 bytes for HASH_MD5_SHA1. Empty when the digest length does
  // not fit id or signing fails.
  vector<unsigned char> signHashed(HashID id, const vector<unsigned char>& digest) const;
  // The raw private operation c^d mod n (with blinding), written as long as
  // the modulus; empty when c is not below n or its length is not the
  // modulus length.
  vector<unsigned char> rawPrivate(const unsigned char* c, size_t n) const;
  vector<unsigned char> rawPrivate(const vector<unsigned char>& c) const { return rawPrivate(c.data(), c.size()); }

 private:
  RsaPrivateKey(EVP_PKEY* key, const BigNum& n, const BigNum& e);
  BigNum mN;
  BigNum mE;
};

// ---- EC (NIST prime curves)

class EcPublicKey : public PublicKey {
 public:
  // From a SubjectPublicKeyInfo with a named NIST curve.
  static std::unique_ptr<EcPublicKey> parse(const unsigned char* der, size_t n);
  static std::unique_ptr<EcPublicKey> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  // From a curve number (1..5) and an uncompressed point 04 || X || Y. The
  // all-zero point and points off the curve are refused.
  static std::unique_ptr<EcPublicKey> fromPoint(int curve, const unsigned char* p, size_t n);
  static std::unique_ptr<EcPublicKey> fromHandle(EVP_PKEY* key);

  KeyType type() const override { return KEY_EC; }
  int curve() const { return mCurve; }  // 1..5
  const ECParams& params() const { return *getECParamsByNumber(mCurve); }
  const ECPoint& point() const { return mQ; }

 private:
  EcPublicKey(EVP_PKEY* key, int curve, const ECPoint& q);
  int mCurve;
  ECPoint mQ;
};

class EcPrivateKey : public PrivateKey {
 public:
  // From a SEC 1 ECPrivateKey DER with a named NIST curve.
  static std::unique_ptr<EcPrivateKey> parse(const unsigned char* der, size_t n);
  static std::unique_ptr<EcPrivateKey> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  static std::unique_ptr<EcPrivateKey> fromHandle(EVP_PKEY* key);
  // A key from its curve (1..5) and private scalar; the public point is d*G.
  static std::unique_ptr<EcPrivateKey> fromScalar(int curve, const BigNum& d);

  KeyType type() const override { return KEY_EC; }
  int curve() const { return mCurve; }
  const ECParams& params() const { return *getECParamsByNumber(mCurve); }
  const BigNum& privateScalar() const { return mD; }
  const ECPoint& publicPoint() const { return mQ; }

 private:
  EcPrivateKey(EVP_PKEY* key, int curve, const BigNum& d, const ECPoint& q);
  int mCurve;
  BigNum mD;
  ECPoint mQ;
};

// ---- Ed25519 (RFC 8032)

class Ed25519PublicKey : public PublicKey {
 public:
  static std::unique_ptr<Ed25519PublicKey> parse(const unsigned char* der, size_t n);  // SPKI
  static std::unique_ptr<Ed25519PublicKey> fromRaw(const unsigned char* pub32);
  static std::unique_ptr<Ed25519PublicKey> fromHandle(EVP_PKEY* key);

  KeyType type() const override { return KEY_ED25519; }
  vector<unsigned char> raw() const;  // 32 bytes
  bool verify(const void* data, size_t n, const unsigned char* sig, size_t sigLen) const;
  bool verify(const vector<unsigned char>& data, const vector<unsigned char>& sig) const {
    return verify(data.data(), data.size(), sig.data(), sig.size());
  }

 private:
  explicit Ed25519PublicKey(EVP_PKEY* key) : PublicKey(key) {}
};

class Ed25519PrivateKey : public PrivateKey {
 public:
  // From a PKCS#8 PrivateKeyInfo (RFC 8410).
  static std::unique_ptr<Ed25519PrivateKey> parse(const unsigned char* der, size_t n);
  static std::unique_ptr<Ed25519PrivateKey> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  static std::unique_ptr<Ed25519PrivateKey> fromRaw(const unsigned char* priv32);
  static std::unique_ptr<Ed25519PrivateKey> fromHandle(EVP_PKEY* key);

  KeyType type() const override { return KEY_ED25519; }
  vector<unsigned char> publicRaw() const;  // 32 bytes
  // The 64-byte signature of the message itself; empty on failure.
  vector<unsigned char> sign(const void* data, size_t n) const;
  vector<unsigned char> sign(const vector<unsigned char>& data) const { return sign(data.data(), data.size()); }

 private:
  explicit Ed25519PrivateKey(EVP_PKEY* key) : PrivateKey(key) {}
};

namespace eddsa {
// The Ed25519 public key of a 32-byte private key; empty when n is not 32.
vector<unsigned char> get_public_key(const unsigned char* priv, size_t n);
inline vector<unsigned char> get_public_key(const vector<unsigned char>& priv) {
  return get_public_key(priv.data(), priv.size());
}
}  // namespace eddsa

// ---- X25519 (RFC 7748)

class X25519PublicKey : public PublicKey {
 public:
  static std::unique_ptr<X25519PublicKey> fromRaw(const unsigned char* pub32);
  static std::unique_ptr<X25519PublicKey> fromHandle(EVP_PKEY* key);
  KeyType type() const override { return KEY_X25519; }
  vector<unsigned char> raw() const;

 private:
  explicit X25519PublicKey(EVP_PKEY* key) : PublicKey(key) {}
};

class X25519PrivateKey : public PrivateKey {
 public:
  // A fresh key from 32 bytes of rng; nullptr when the rng fails.
  static std::unique_ptr<X25519PrivateKey> generatePrivKey(Rng& rng);
  static std::unique_ptr<X25519PrivateKey> fromRaw(const unsigned char* priv32);
  // From a PKCS#8 PrivateKeyInfo (RFC 8410).
  static std::unique_ptr<X25519PrivateKey> parse(const unsigned char* der, size_t n);
  static std::unique_ptr<X25519PrivateKey> parse(const vector<unsigned char>& der) {
    return parse(der.data(), der.size());
  }
  static std::unique_ptr<X25519PrivateKey> fromHandle(EVP_PKEY* key);

  KeyType type() const override { return KEY_X25519; }
  // The 32-byte public value.
  vector<unsigned char> publicValue() const;
  // The 32-byte shared secret with a peer's public value; empty when the
  // peer value is not 32 bytes or the result is all zero (a small-order
  // point).
  vector<unsigned char> exchangeKeys(const unsigned char* peer, size_t n) const;
  vector<unsigned char> exchangeKeys(const vector<unsigned char>& peer) const {
    return exchangeKeys(peer.data(), peer.size());
  }

 private:
  explicit X25519PrivateKey(EVP_PKEY* key) : PrivateKey(key) {}
};

// ---- Any type

// The public key of a SubjectPublicKeyInfo of any supported type (RSA under
// the acceptance rules, EC on a NIST curve, Ed25519, X25519), or nullptr.
std::unique_ptr<PublicKey> parsePkcs8PublicKey(const unsigned char* der, size_t n);
inline std::unique_ptr<PublicKey> parsePkcs8PublicKey(const vector<unsigned char>& der) {
  return parsePkcs8PublicKey(der.data(), der.size());
}
// Wrap an OpenSSL key of a supported type, taking the reference; nullptr
// (reference released) for other types, and for privateKeyFromHandle also
// for a key without its private part.
std::unique_ptr<PublicKey> publicKeyFromHandle(EVP_PKEY* key);
std::unique_ptr<PrivateKey> privateKeyFromHandle(EVP_PKEY* key);

// A private key from its library DER (see PrivateKey::libraryDer): RSA, then
// EC, then Ed25519, then X25519; the first that parses.
std::unique_ptr<PrivateKey> parsePrivateKey(const unsigned char* der, size_t n);
inline std::unique_ptr<PrivateKey> parsePrivateKey(const vector<unsigned char>& der) {
  return parsePrivateKey(der.data(), der.size());
}

// The type of an OpenSSL key as this library reports it.
KeyType keyTypeOf(const EVP_PKEY* key);

}  // namespace qcrypt
