/*
 * Wraps OpenSSL's EVP digests behind ids that index two parallel tables, names and lengths, and a
 * cache of fetched algorithms. Running digests get their context from newCtx, which asks evpDigest
 * for the algorithm; the one-shot calcDigest uses the same cache without an object. A bad id or a
 * failed allocation while building a running digest ends in abortWithCause, whereas the lookups
 * and calcDigest report a bad id by null, 0 or an empty vector.
 */
#include "platform/qcrypt/digest.h"

#include <openssl/evp.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"

namespace qcrypt {

namespace {

// Indexed by HashID, in step with kSizes and gMds: id 1 is the pair, with 16 + 20 = 36 bytes. A
// new id needs a place in each of them, and valid() must admit it.
const char* const kNames[] = {nullptr, "MD5-SHA1", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
const size_t kSizes[] = {0, 36, 16, 20, 32, 48, 64};
EVP_MD* gMds[7];

void freeDigests() {
  for (EVP_MD*& md : gMds) {
    EVP_MD_free(md);
    md = nullptr;
  }
}

bool valid(HashID id) { return id > HASH_NONE && id <= HASH_SHA512; }

EVP_MD_CTX* newCtx(HashID id) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) abortWithCause("qcrypt: out of memory");
  const EVP_MD* md = evpDigest(id);
  if (!md || EVP_DigestInit_ex(ctx, md, nullptr) != 1) abortWithCause("qcrypt: digest unavailable");
  return ctx;
}

}  // namespace

size_t digestSize(HashID id) { return valid(id) ? kSizes[id] : 0; }

const EVP_MD* evpDigest(HashID id) {
  if (!valid(id)) return nullptr;
  if (!gMds[id]) {
    // The flag keeps freeDigests from being registered again for each further algorithm that is
    // fetched.
    static bool registered = false;
    if (!registered) {
      registered = true;
      atCleanup(freeDigests);
    }
    gMds[id] = EVP_MD_fetch(nullptr, kNames[id], nullptr);
  }
  return gMds[id];
}

Digest::Digest(HashID id) : mId(id), mCtx(newCtx(id)) {}

Digest::Digest(const Digest& other) : mId(other.mId), mCtx(EVP_MD_CTX_new()) {
  if (!mCtx || EVP_MD_CTX_copy_ex(mCtx, other.mCtx) != 1) abortWithCause("qcrypt: digest copy failed");
}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) {
    mId = other.mId;
    if (EVP_MD_CTX_copy_ex(mCtx, other.mCtx) != 1) abortWithCause("qcrypt: digest copy failed");
  }
  return *this;
}

Digest::~Digest() { EVP_MD_CTX_free(mCtx); }

void Digest::reset() { EVP_DigestInit_ex(mCtx, evpDigest(mId), nullptr); }

void Digest::update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(mCtx, data, n);
}

void Digest::final(unsigned char* out) {
  unsigned len = 0;
  EVP_DigestFinal_ex(mCtx, out, &len);
  // EVP_DigestFinal_ex leaves the context finished, so it has to be initialised again before the
  // next update().
  reset();
}

vector<unsigned char> Digest::final() {
  vector<unsigned char> out;
  out.resize(size());
  final(out.data());
  return out;
}

Digest* newDigest(HashID id) {
  switch (id) {
    case HASH_MD5_SHA1: return new MD5SHA1;
    case HASH_MD5: return new MD5;
    case HASH_SHA1: return new SHA1;
    case HASH_SHA256: return new SHA256;
    case HASH_SHA384: return new SHA384;
    case HASH_SHA512: return new SHA512;
    default: return nullptr;
  }
}

vector<unsigned char> calcDigest(HashID id, const void* data, size_t n) {
  vector<unsigned char> out;
  const EVP_MD* md = evpDigest(id);
  if (!md) return out;
  out.resize(digestSize(id));
  unsigned len = 0;
  if (EVP_Digest(data, n, out.data(), &len, md, nullptr) != 1) out.clear();
  return out;
}

}  // namespace qcrypt
