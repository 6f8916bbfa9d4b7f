// HMAC over MD5, SHA-1, SHA-256, SHA-384 or SHA-512. Keyed once, it computes
// any number of MACs with the same key: final() starts over with the key.
#pragma once

#include <stddef.h>

#include <openssl/types.h>

#include "core/vector.h"
#include "platform/qcrypt/digest.h"

namespace qcrypt {

class HMAC {
 public:
  HMAC();
  // Same as HMAC() followed by setKey(); check valid() afterwards.
  HMAC(HashID id, const void* key, size_t keyLen);
  HMAC(const HMAC& other);
  HMAC& operator=(const HMAC& other);
  ~HMAC();

  // False for HASH_NONE, HASH_MD5_SHA1 and unknown choices.
  bool setKey(HashID id, const void* key, size_t keyLen);
  bool setKey(HashID id, const vector<unsigned char>& key) { return setKey(id, key.data(), key.size()); }
  bool valid() const { return mKeyed != nullptr; }
  HashID id() const { return mId; }
  size_t size() const { return digestSize(mId); }

  // Discards the input so far (the key stays).
  void reset();
  void update(const void* data, size_t n);
  void update(const vector<unsigned char>& data) { update(data.data(), data.size()); }
  // Writes size() bytes and starts over with the same key.
  void final(unsigned char* out);
  vector<unsigned char> final();

  EVP_MAC_CTX* handle() { return mCtx; }

 private:
  void release();

  HashID mId;
  EVP_MAC_CTX* mKeyed;  // keyed and initialised, never fed: the restart point
  EVP_MAC_CTX* mCtx;    // the running MAC
};

}  // namespace qcrypt
