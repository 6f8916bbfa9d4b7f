// What every key type shares: parsing helpers, the EVP_PKEY handle, DER
// forms, X.509-style signing and verifying, and dispatch by key type.
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/key_util.h"
#include "platform/qcrypt/keys.h"

namespace qcrypt {

namespace keyutil {

EVP_PKEY* parsePrivate(int type, const unsigned char* der, size_t n) {
  init();
  if (!der || n == 0) return nullptr;
  const unsigned char* p = der;
  // d2i_PrivateKey moves p past the bytes it consumed. With a 100-byte buffer holding a 90-byte
  // key, p stops at der + 90, differs from der + n, and the key is refused below.
  EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, long(n));
  // The decoders try several forms; only the asked-for type counts.
  if (k && (p != der + n || EVP_PKEY_get_base_id(k) != type)) {
    EVP_PKEY_free(k);
    k = nullptr;
  }
  // This runs on success too, because a decoder may queue errors for forms it tried before one
  // matched. It empties the whole queue of this thread, including entries from earlier calls.
  ERR_clear_error();
  return k;
}

EVP_PKEY* parsePublic(int type, const unsigned char* der, size_t n) {
  init();
  if (!der || n == 0) return nullptr;
  const unsigned char* p = der;
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(n));
  // Type 0 short-circuits the type test, so only the trailing-byte check applies and the caller
  // must sort out the key type itself.
  if (k && (p != der + n || (type && EVP_PKEY_get_base_id(k) != type))) {
    EVP_PKEY_free(k);
    k = nullptr;
  }
  ERR_clear_error();
  return k;
}

BigNum bnParam(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which this function must then free.
  BIGNUM* bn = nullptr;
  BigNum r;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) r = BigNum::fromHandle(bn);
  // The temporary is wiped because name may ask for a private number. BN_clear_free accepts null,
  // which covers an absent parameter.
  BN_clear_free(bn);
  ERR_clear_error();
  return r;
}

vector<unsigned char> rawPublic(const EVP_PKEY* key) {
  vector<unsigned char> out;
  size_t len = 0;
  // With a null buffer the call only reports the length; the second call below fills the resized
  // buffer.
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1) return out;
  out.resize(len);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) out.clear();
  return out;
}

}  // namespace keyutil

namespace {

// Digest-and-sign / verify as X.509 objects do it. HASH_NONE (Ed25519) signs
// the data itself.
bool digestCtxInit(EVP_MD_CTX* c, EVP_PKEY* key, HashID id, bool sign) {
  const EVP_MD* md = nullptr;
  if (id != HASH_NONE) {
    md = evpDigest(id);
    // Passing the null on would not fail reliably: OpenSSL reads a null digest as none or the
    // key's default, so an unknown id has to stop here.
    if (!md) return false;
  }
  EVP_PKEY_CTX* pctx = nullptr;
  int rc = sign ? EVP_DigestSignInit(c, &pctx, md, nullptr, key) : EVP_DigestVerifyInit(c, &pctx, md, nullptr, key);
  return rc == 1;
}

}  // namespace

KeyType keyTypeOf(const EVP_PKEY* key) {
  if (!key) return KEY_NONE;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return KEY_RSA;
    // Both DH forms report KEY_DH, but the dispatchers below have no case for it and therefore
    // release such keys.
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return KEY_DH;
    case EVP_PKEY_EC: return KEY_EC;
    case EVP_PKEY_ED25519: return KEY_ED25519;
    case EVP_PKEY_X25519: return KEY_X25519;
    default: return KEY_NONE;
  }
}

// ---- PublicKey

PublicKey::PublicKey(EVP_PKEY* key) : mKey(key) {}
// Drops the single reference taken by the constructor. Code that keeps handle() beyond this
// object's life needs its own reference.
PublicKey::~PublicKey() { EVP_PKEY_free(mKey); }

vector<unsigned char> PublicKey::spki() const {
  vector<unsigned char> out;
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(mKey, &der);
  if (len > 0) out.insert(out.end(), der, der + len);
  OPENSSL_free(der);
  return out;
}

bool PublicKey::verify(HashID id, const void* data, size_t n, const unsigned char* sig, size_t sigLen) const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 1 only for a valid signature; a mismatch (0) and an error (negative)
  // both become false.
  bool ok = c && digestCtxInit(c, mKey, id, false) &&
            EVP_DigestVerify(c, sig, sigLen, static_cast<const unsigned char*>(data), n) == 1;
  EVP_MD_CTX_free(c);
  ERR_clear_error();
  return ok;
}

string PublicKey::str() const {
  // Indexed by KeyType, so the order must follow the enum: KEY_EC is 3 and picks "[EC-PUBLIC]". A
  // new enum value needs an entry here.
  static const char* const names[] = {"[NONE]", "[RSA-PUBLIC]", "[DH-PUBLIC]", "[EC-PUBLIC]", "[ED25519-PUBLIC]",
                                      "[X25519-PUBLIC]"};
  return string(names[type()]);
}

// ---- PrivateKey

PrivateKey::PrivateKey(EVP_PKEY* key) : mKey(key) {}
// EVP_PKEY_free clears the private key material.
PrivateKey::~PrivateKey() { EVP_PKEY_free(mKey); }

std::unique_ptr<PublicKey> PrivateKey::publicKey() const {
  vector<unsigned char> der;
  unsigned char* p = nullptr;
  int len = i2d_PUBKEY(mKey, &p);
  if (len <= 0) return nullptr;
  // Going through DER gives the result an EVP_PKEY of its own, without the private part, and
  // applies the same type dispatch as any parsed public key.
  std::unique_ptr<PublicKey> k = parsePkcs8PublicKey(p, size_t(len));
  OPENSSL_free(p);
  return k;
}

// EVP_PKEY_eq returns negative values for differing or unsupported types, so only a comparison
// with 1 is correct.
bool PrivateKey::matches(EVP_PKEY* pub) const { return pub && EVP_PKEY_eq(mKey, pub) == 1; }
bool PrivateKey::matches(const PublicKey& pub) const { return matches(pub.handle()); }

vector<unsigned char> PrivateKey::libraryDer() const {
  // i2d_PrivateKey writes the type-specific form where one exists (PKCS#1,
  // SEC 1 with the named curve) and PKCS#8 for Ed25519 and X25519.
  vector<unsigned char> out;
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(mKey, &der);
  if (len > 0) out.insert(out.end(), der, der + len);
  // The buffer holds private key bytes, so it is wiped before release. A negative len must not
  // turn into a huge size_t.
  if (der) OPENSSL_clear_free(der, size_t(len > 0 ? len : 0));
  return out;
}

vector<unsigned char> PrivateKey::sign(HashID id, const void* data, size_t n) const {
  vector<unsigned char> out;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  size_t len = 0;
  const unsigned char* d = static_cast<const unsigned char*>(data);
  if (c && digestCtxInit(c, mKey, id, true) && EVP_DigestSign(c, nullptr, &len, d, n) == 1) {
    // The first call gives an upper bound, and the second sets len to the real size. A P-256 ECDSA
    // signature may reserve 72 bytes and use 71, hence the second resize.
    out.resize(len);
    if (EVP_DigestSign(c, out.data(), &len, d, n) == 1)
      out.resize(len);
    else
      out.clear();
  }
  EVP_MD_CTX_free(c);
  return out;
}

// ---- dispatch

std::unique_ptr<PublicKey> publicKeyFromHandle(EVP_PKEY* key) {
  // Each path consumes the caller's reference. A null key maps to KEY_NONE and reaches
  // EVP_PKEY_free, which ignores null.
  switch (keyTypeOf(key)) {
    case KEY_RSA: return RsaPublicKey::fromHandle(key);
    case KEY_EC: return EcPublicKey::fromHandle(key);
    case KEY_ED25519: return Ed25519PublicKey::fromHandle(key);
    case KEY_X25519: return X25519PublicKey::fromHandle(key);
    default: EVP_PKEY_free(key); return nullptr;
  }
}

std::unique_ptr<PrivateKey> privateKeyFromHandle(EVP_PKEY* key) {
  switch (keyTypeOf(key)) {
    case KEY_RSA: return RsaPrivateKey::fromHandle(key);
    case KEY_EC: return EcPrivateKey::fromHandle(key);
    case KEY_ED25519: return Ed25519PrivateKey::fromHandle(key);
    case KEY_X25519: return X25519PrivateKey::fromHandle(key);
    default: EVP_PKEY_free(key); return nullptr;
  }
}

std::unique_ptr<PublicKey> parsePkcs8PublicKey(const unsigned char* der, size_t n) {
  // Any type is let through here; publicKeyFromHandle then picks the class or frees the key.
  EVP_PKEY* k = keyutil::parsePublic(0, der, n);
  return k ? publicKeyFromHandle(k) : nullptr;
}

std::unique_ptr<PrivateKey> parsePrivateKey(const unsigned char* der, size_t n) {
  // The derived pointer converts to unique_ptr<PrivateKey> on return, which relies on the virtual
  // destructor of PrivateKey.
  if (auto k = RsaPrivateKey::parse(der, n)) return k;
  if (auto k = EcPrivateKey::parse(der, n)) return k;
  if (auto k = Ed25519PrivateKey::parse(der, n)) return k;
  if (auto k = X25519PrivateKey::parse(der, n)) return k;
  return nullptr;
}

}  // namespace qcrypt
