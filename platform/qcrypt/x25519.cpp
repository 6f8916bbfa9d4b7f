/*
 * Wraps OpenSSL's X25519 keys and computes shared secrets with them. Raw bytes, DER and random
 * scalars all become an EVP_PKEY first and then pass through fromHandle, which checks the type and
 * takes over the handle. Failures come back as a null pointer or, from exchangeKeys, as an empty
 * vector.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/key_util.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/rng.h"

namespace qcrypt {

// ---- X25519PublicKey

std::unique_ptr<X25519PublicKey> X25519PublicKey::fromHandle(EVP_PKEY* key) {
  // The handle belongs to this function from the call on: it is freed on refusal, so the caller
  // must not use it afterwards. EVP_PKEY_free accepts null.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_X25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<X25519PublicKey>(new X25519PublicKey(key));
}

std::unique_ptr<X25519PublicKey> X25519PublicKey::fromRaw(const unsigned char* pub32) {
  init();
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub32, 32);
  ERR_clear_error();
  return k ? fromHandle(k) : nullptr;
}

vector<unsigned char> X25519PublicKey::raw() const { return keyutil::rawPublic(mKey); }

// ---- X25519PrivateKey

std::unique_ptr<X25519PrivateKey> X25519PrivateKey::fromHandle(EVP_PKEY* key) {
  size_t len = 0;
  // Asking for the length with a null buffer also tells whether there is a private half; a handle
  // with only a public key fails here.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_X25519 ||
      EVP_PKEY_get_raw_private_key(key, nullptr, &len) != 1 || len != 32) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<X25519PrivateKey>(new X25519PrivateKey(key));
}

std::unique_ptr<X25519PrivateKey> X25519PrivateKey::fromRaw(const unsigned char* priv32) {
  init();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32, 32);
  ERR_clear_error();
  return k ? fromHandle(k) : nullptr;
}

std::unique_ptr<X25519PrivateKey> X25519PrivateKey::generatePrivKey(Rng& rng) {
  unsigned char priv[32];
  std::unique_ptr<X25519PrivateKey> k;
  // The scalar is clamped by the X25519 function itself (RFC 7748 5).
  if (rng.fill(priv, sizeof priv)) k = fromRaw(priv);
  // Runs whether or not fill and fromRaw succeeded. Unlike a plain memset, OPENSSL_cleanse is not
  // optimized away.
  OPENSSL_cleanse(priv, sizeof priv);
  return k;
}

std::unique_ptr<X25519PrivateKey> X25519PrivateKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePrivate(EVP_PKEY_X25519, der, n);
  return k ? fromHandle(k) : nullptr;
}

vector<unsigned char> X25519PrivateKey::publicValue() const { return keyutil::rawPublic(mKey); }

vector<unsigned char> X25519PrivateKey::exchangeKeys(const unsigned char* peer, size_t n) const {
  vector<unsigned char> out;
  // The length has to be checked first, because the next call reads 32 bytes from peer.
  if (n != 32) return out;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  // If pk is null, c is null too and the condition below clears out. Both free functions accept
  // null, so success and failure share one exit.
  EVP_PKEY_CTX* c = pk ? EVP_PKEY_CTX_new_from_pkey(nullptr, mKey, nullptr) : nullptr;
  size_t len = 32;
  out.resize(32);
  // OpenSSL refuses an all-zero result (a small-order peer point).
  if (!c || EVP_PKEY_derive_init(c) != 1 || EVP_PKEY_derive_set_peer(c, pk) != 1 ||
      EVP_PKEY_derive(c, out.data(), &len) != 1 || len != 32)
    out.clear();
  if (!out.empty()) {
    unsigned char acc = 0;
    // The OR over the bytes is zero only if each of them is zero.
    for (unsigned char b : out) acc |= b;
    if (acc == 0) out.clear();
  }
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pk);
  ERR_clear_error();
  return out;
}

}  // namespace qcrypt
