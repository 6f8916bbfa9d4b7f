/*
 * Wraps Ed25519 keys that come as handles, DER or raw 32-byte strings. Each route ends in
 * fromHandle, which checks the key type and, for private keys, that the private half is there; it
 * frees a refused handle and passes an accepted one to the new object. Signing and verifying go to
 * the shared PrivateKey and PublicKey code with HASH_NONE, because Ed25519 takes the message
 * itself rather than a digest made beforehand.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/qcrypt/init.h"
#include "platform/qcrypt/key_util.h"
#include "platform/qcrypt/keys.h"

namespace qcrypt {

namespace {
bool hasRawPrivate(const EVP_PKEY* key) {
  // With a null buffer OpenSSL reports just the length, so no secret is copied, and a public-only
  // key makes the call fail. That failure is an expected answer, so it is removed from the error
  // queue.
  size_t len = 0;
  bool ok = EVP_PKEY_get_raw_private_key(key, nullptr, &len) == 1 && len == 32;
  ERR_clear_error();
  return ok;
}
}  // namespace

// ---- Ed25519PublicKey

std::unique_ptr<Ed25519PublicKey> Ed25519PublicKey::fromHandle(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<Ed25519PublicKey>(new Ed25519PublicKey(key));
}

std::unique_ptr<Ed25519PublicKey> Ed25519PublicKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePublic(EVP_PKEY_ED25519, der, n);
  return k ? fromHandle(k) : nullptr;
}

std::unique_ptr<Ed25519PublicKey> Ed25519PublicKey::fromRaw(const unsigned char* pub32) {
  init();
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32, 32);
  ERR_clear_error();
  return k ? fromHandle(k) : nullptr;
}

vector<unsigned char> Ed25519PublicKey::raw() const { return keyutil::rawPublic(mKey); }

bool Ed25519PublicKey::verify(const void* data, size_t n, const unsigned char* sig, size_t sigLen) const {
  // An Ed25519 signature is two 32-byte halves, so any other length is refused before the shared
  // code is called.
  if (sigLen != 64) return false;
  return PublicKey::verify(HASH_NONE, data, n, sig, sigLen);
}

// ---- Ed25519PrivateKey

std::unique_ptr<Ed25519PrivateKey> Ed25519PrivateKey::fromHandle(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519 || !hasRawPrivate(key)) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<Ed25519PrivateKey>(new Ed25519PrivateKey(key));
}

std::unique_ptr<Ed25519PrivateKey> Ed25519PrivateKey::parse(const unsigned char* der, size_t n) {
  EVP_PKEY* k = keyutil::parsePrivate(EVP_PKEY_ED25519, der, n);
  return k ? fromHandle(k) : nullptr;
}

std::unique_ptr<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(const unsigned char* priv32) {
  init();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv32, 32);
  ERR_clear_error();
  return k ? fromHandle(k) : nullptr;
}

vector<unsigned char> Ed25519PrivateKey::publicRaw() const { return keyutil::rawPublic(mKey); }

vector<unsigned char> Ed25519PrivateKey::sign(const void* data, size_t n) const {
  return PrivateKey::sign(HASH_NONE, data, n);
}

namespace eddsa {
vector<unsigned char> get_public_key(const unsigned char* priv, size_t n) {
  // fromRaw reads 32 bytes without knowing the size of the buffer, so the length has to be checked
  // here.
  if (n != 32) return vector<unsigned char>();
  std::unique_ptr<Ed25519PrivateKey> k = Ed25519PrivateKey::fromRaw(priv);
  return k ? k->publicRaw() : vector<unsigned char>();
}
}  // namespace eddsa

}  // namespace qcrypt
