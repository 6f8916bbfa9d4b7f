/*
 * Computes HMACs with two OpenSSL contexts: mKeyed holds the state right after keying and is not
 * fed data, while mCtx is the working copy that update() advances. reset() and final() replace the
 * working copy with a fresh duplicate of mKeyed, so further messages under the same key need no
 * new key setup. Until setKey succeeds both are null, and update(), reset() and final() have no
 * effect.
 */
#include "platform/qcrypt/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"

namespace qcrypt {

namespace {

EVP_MAC* gMac = nullptr;

void freeMac() {
  EVP_MAC_free(gMac);
  gMac = nullptr;
}

EVP_MAC* hmacAlgorithm() {
  if (!gMac) {
    atCleanup(freeMac);
    gMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }
  return gMac;
}

EVP_MAC_CTX* dup(EVP_MAC_CTX* c) {
  if (!c) return nullptr;
  EVP_MAC_CTX* d = EVP_MAC_CTX_dup(c);
  if (!d) abortWithCause("qcrypt: out of memory");
  return d;
}

}  // namespace

HMAC::HMAC() : mId(HASH_NONE), mKeyed(nullptr), mCtx(nullptr) {}

HMAC::HMAC(HashID id, const void* key, size_t keyLen) : HMAC() { setKey(id, key, keyLen); }

HMAC::HMAC(const HMAC& other) : mId(other.mId), mKeyed(dup(other.mKeyed)), mCtx(dup(other.mCtx)) {}

HMAC& HMAC::operator=(const HMAC& other) {
  // Without this test, assigning an object to itself would free the contexts that are about to be
  // duplicated.
  if (this != &other) {
    release();
    mId = other.mId;
    mKeyed = dup(other.mKeyed);
    mCtx = dup(other.mCtx);
  }
  return *this;
}

HMAC::~HMAC() { release(); }

// EVP_MAC_CTX_free cleanses the key material held by the HMAC context.
void HMAC::release() {
  EVP_MAC_CTX_free(mCtx);
  EVP_MAC_CTX_free(mKeyed);
  mCtx = mKeyed = nullptr;
}

bool HMAC::setKey(HashID id, const void* key, size_t keyLen) {
  // The old key goes first, so a failed setKey leaves the object unkeyed rather than still using
  // its former key.
  release();
  mId = HASH_NONE;
  // evpDigest refuses HASH_NONE and unknown ids, which also keeps names[id] below in range.
  // HASH_MD5_SHA1 is a valid digest but has no name in that table, so it needs its own test.
  if (id == HASH_MD5_SHA1 || !evpDigest(id) || !hmacAlgorithm()) return false;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmacAlgorithm());
  if (!c) return false;
  static const char* const names[] = {nullptr, nullptr, "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(names[id]), 0);
  params[1] = OSSL_PARAM_construct_end();
  // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const unsigned char empty = 0;
  const unsigned char* k = keyLen ? static_cast<const unsigned char*>(key) : &empty;
  if (EVP_MAC_init(c, k, keyLen, params) != 1) {
    EVP_MAC_CTX_free(c);
    return false;
  }
  mId = id;
  mKeyed = c;
  mCtx = dup(c);
  return true;
}

void HMAC::reset() {
  if (!mKeyed) return;
  EVP_MAC_CTX_free(mCtx);
  mCtx = dup(mKeyed);
}

void HMAC::update(const void* data, size_t n) {
  if (mCtx && n) EVP_MAC_update(mCtx, static_cast<const unsigned char*>(data), n);
}

void HMAC::final(unsigned char* out) {
  if (!mCtx) return;
  size_t len = 0;
  EVP_MAC_final(mCtx, out, &len, size());
  reset();
}

vector<unsigned char> HMAC::final() {
  vector<unsigned char> out;
  if (!mCtx) return out;
  out.resize(size());
  final(out.data());
  return out;
}

}  // namespace qcrypt
