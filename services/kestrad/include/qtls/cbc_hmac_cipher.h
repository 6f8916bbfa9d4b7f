// CBC records with HMAC (MAC-then-encrypt, TLS padding), the 3DES-EDE block
// cipher, and the constant-time check of a decrypted CBC record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/hmac.h"
#include "services/kestrad/include/qtls/key_material.h"

namespace qtls {

// 3DES-EDE over three single-DES keys k1 k2 k3 (bytes 0-7, 8-15, 16-23):
// encrypt = E(k3, D(k2, E(k1, x))), decrypt = D(k1, E(k2, D(k3, x))).
class TripleDes : public qcrypt::BlockCipher {
 public:
  size_t blockSize() const override { return 8; }
  bool setKey(const void* key, size_t len) override;
  void encryptBlock(const uint8_t* in, uint8_t* out) override;
  void decryptBlock(const uint8_t* in, uint8_t* out) override;

 private:
  qcrypt::DES mK1, mK2, mK3;
};

// How much data the CBC record check touched; the same for every record of
// the same length and MAC, whatever its padding and MAC bytes hold.
struct CbcCheckWork {
  size_t hashBlocks = 0;    // compression-function blocks hashed (MAC and dummy)
  size_t bytesScanned = 0;  // record bytes read by the padding scan and MAC copy
};

// Checks the padding and the MAC of a CBC-decrypted record rec[0..n) in
// constant time with respect to the padding and MAC bytes: the padding scan,
// the MAC extraction and the number of hash blocks depend only on n and the
// MAC. ad is the 13-byte additional data; its length field is rewritten to
// the plaintext length. Returns the plaintext length or -1. n must be at
// least the MAC length (callers check).
long cbcCheckRecord(qcrypt::HMAC& mac, uint8_t* ad, const uint8_t* rec, size_t n, CbcCheckWork* work = nullptr);

class CbcHmacCipher : public RecordCipher {
 public:
  // Takes the block cipher (keyed) and an HMAC keyed with the MAC key.
  CbcHmacCipher(std::unique_ptr<qcrypt::BlockCipher> cipher, qcrypt::HashID hash, const uint8_t* macKey,
                size_t macKeyLen);
  ~CbcHmacCipher() override;

  size_t ciphertextLength(size_t n) const override;
  size_t blockSize() const override { return mCipher ? mCipher->blockSize() : 0; }
  void setIV(const uint8_t* iv, size_t size) override;
  bool encrypt(const uint8_t* in, size_t n, const uint8_t* ad, size_t adLen, uint8_t* out) override;
  long decrypt(const uint8_t* in, size_t n, uint8_t* ad, size_t adLen, uint8_t* out) override;

  size_t macLength() const { return mHmac.size(); }
  // Work done by the last decrypt's record check (tests).
  const CbcCheckWork& lastCheckWork() const { return mWork; }

 private:
  uint8_t mIv[16] = {};
  std::unique_ptr<qcrypt::BlockCipher> mCipher;
  qcrypt::HMAC mHmac;
  CbcCheckWork mWork;
};

}  // namespace qtls
