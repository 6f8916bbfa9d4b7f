// Message digests: MD5, SHA-1, SHA-256/384/512 and the 36-byte MD5 and SHA-1
// pair of TLS 1.0/1.1. A digest object is copyable while running (the copy
// carries the state so far) and starts over after final().
//
// The classes live in namespace qcrypt: OpenSSL's <openssl/sha.h> (pulled in
// by <openssl/x509.h>) declares one-shot functions SHA1(), SHA256() ... in
// the global namespace, which would hide global classes of the same names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "core/vector.h"

namespace qcrypt {

// Digest choices; the numbers are stable (stored and passed on the bus).
enum HashID {
  HASH_NONE = 0,      // no digest: the signature covers the message itself
  HASH_MD5_SHA1 = 1,  // MD5 value followed by SHA-1 value, 36 bytes
  HASH_MD5 = 2,
  HASH_SHA1 = 3,
  HASH_SHA256 = 4,
  HASH_SHA384 = 5,
  HASH_SHA512 = 6,
};

// Output length of a digest choice (0 for HASH_NONE and unknown values).
size_t digestSize(HashID id);

// The OpenSSL digest of a choice, or nullptr for HASH_NONE / unknown values.
// The object is owned by the library.
const EVP_MD* evpDigest(HashID id);

class Digest {
 public:
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  virtual ~Digest();

  HashID id() const { return mId; }
  size_t size() const { return digestSize(mId); }

  void reset();
  void update(const void* data, size_t n);
  void update(const vector<unsigned char>& data) { update(data.data(), data.size()); }
  // Writes size() bytes and starts over.
  void final(unsigned char* out);
  vector<unsigned char> final();

  EVP_MD_CTX* handle() { return mCtx; }

 protected:
  explicit Digest(HashID id);

 private:
  HashID mId;
  EVP_MD_CTX* mCtx;
};

class MD5 : public Digest {
 public:
  enum { SIZE = 16 };
  MD5() : Digest(HASH_MD5) {}
};

class SHA1 : public Digest {
 public:
  enum { SIZE = 20 };
  SHA1() : Digest(HASH_SHA1) {}
};

class SHA256 : public Digest {
 public:
  enum { SIZE = 32 };
  SHA256() : Digest(HASH_SHA256) {}
};

class SHA384 : public Digest {
 public:
  enum { SIZE = 48 };
  SHA384() : Digest(HASH_SHA384) {}
};

class SHA512 : public Digest {
 public:
  enum { SIZE = 64 };
  SHA512() : Digest(HASH_SHA512) {}
};

// MD5 and SHA-1 side by side over the same input: MD5 value then SHA-1 value.
class MD5SHA1 : public Digest {
 public:
  enum { SIZE = 36 };
  MD5SHA1() : Digest(HASH_MD5_SHA1) {}
};

// A running digest of any choice; nullptr for HASH_NONE and unknown values.
Digest* newDigest(HashID id);

// One-shot digest; empty for HASH_NONE and unknown values.
vector<unsigned char> calcDigest(HashID id, const void* data, size_t n);
inline vector<unsigned char> calcDigest(HashID id, const vector<unsigned char>& data) {
  return calcDigest(id, data.data(), data.size());
}

}  // namespace qcrypt
