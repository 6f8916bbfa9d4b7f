// Symmetric ciphers: the block-cipher interface with its CBC routine, AES-128
// and AES-256 (with CFB-128), AES-GCM, single DES, 3DES and RC4. Keys are
// wiped when the objects are freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "core/vector.h"

namespace qcrypt {

class BlockCipher {
 public:
  virtual ~BlockCipher();
  virtual size_t blockSize() const = 0;
  // False for a key of the wrong length.
  virtual bool setKey(const void* key, size_t len) = 0;
  // One block in, one block out (in and out may be the same).
  virtual void encryptBlock(const uint8_t* in, uint8_t* out) = 0;
  virtual void decryptBlock(const uint8_t* in, uint8_t* out) = 0;
  // CBC without padding over n bytes, n a multiple of the block size; iv is
  // one block. in and out may be the same. False for a bad length or no key.
  // The generic form runs over encryptBlock / decryptBlock.
  virtual bool cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);
  virtual bool cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);
};

class AES : public BlockCipher {
 public:
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;
  ~AES() override;
  size_t blockSize() const override { return 16; }
  size_t keyLength() const { return mKeyLen; }
  bool setKey(const void* key, size_t len) override;
  void encryptBlock(const uint8_t* in, uint8_t* out) override;
  void decryptBlock(const uint8_t* in, uint8_t* out) override;
  bool cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override;
  bool cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override;
  // CFB-128 of any length with a 16-byte IV (in and out may be the same).
  bool cfbEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);
  bool cfbDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);
  const uint8_t* key() const { return mKey; }

 protected:
  explicit AES(size_t keyLen);

 private:
  bool run(const EVP_CIPHER* c, bool enc, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);

  size_t mKeyLen;
  bool mKeyed = false;
  uint8_t mKey[32];
  EVP_CIPHER_CTX* mEcbEnc;
  EVP_CIPHER_CTX* mEcbDec;
};

class AES128 : public AES {
 public:
  AES128() : AES(16) {}
};

class AES256 : public AES {
 public:
  AES256() : AES(32) {}
};

// AES-GCM with a 16-byte tag (AES-128 for a 16-byte key, AES-256 for 32).
class GCMCipher {
 public:
  GCMCipher();
  explicit GCMCipher(const AES& aes);  // takes the AES object's key
  GCMCipher(const GCMCipher&) = delete;
  GCMCipher& operator=(const GCMCipher&) = delete;
  ~GCMCipher();

  enum { TAG_SIZE = 16 };
  bool setKey(const void* key, size_t len);
  // Writes n bytes of ciphertext followed by the tag (n + 16 bytes); returns
  // that length, or -1.
  int encrypt(const uint8_t* nonce, size_t nonceLen, const uint8_t* ad, size_t adLen, const uint8_t* in,
              size_t n, uint8_t* out);
  // in is the ciphertext followed by the tag (n >= 16). Writes and returns
  // n - 16 bytes, or -1 when the tag is wrong (out is then cleared).
  int decrypt(const uint8_t* nonce, size_t nonceLen, const uint8_t* ad, size_t adLen, const uint8_t* in,
              size_t n, uint8_t* out);

  EVP_CIPHER_CTX* handle() { return mCtx; }

 private:
  EVP_CIPHER_CTX* mCtx;
  bool mKeyed = false;
};

class DES : public BlockCipher {
 public:
  DES();
  DES(const DES&) = delete;
  DES& operator=(const DES&) = delete;
  ~DES() override;
  size_t blockSize() const override { return 8; }
  // 8 bytes; parity bits are ignored and weak keys are allowed.
  bool setKey(const void* key, size_t len) override;
  void encryptBlock(const uint8_t* in, uint8_t* out) override;
  void decryptBlock(const uint8_t* in, uint8_t* out) override;
  bool cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override;
  bool cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override;

 private:
  alignas(8) unsigned char mSchedule[128];  // DES_key_schedule
  bool mKeyed = false;
};

// Triple DES (EDE) with a 24-byte key k1 || k2 || k3: E(k3, D(k2, E(k1, x))).
class DES3 : public BlockCipher {
 public:
  DES3();
  DES3(const DES3&) = delete;
  DES3& operator=(const DES3&) = delete;
  ~DES3() override;
  size_t blockSize() const override { return 8; }
  bool setKey(const void* key, size_t len) override;
  void encryptBlock(const uint8_t* in, uint8_t* out) override;
  void decryptBlock(const uint8_t* in, uint8_t* out) override;
  bool cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override;
  bool cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override;

 private:
  alignas(8) unsigned char mSchedule[3][128];
  bool mKeyed = false;
};

// RC4 from the start of the key stream (nothing discarded); decryption is
// the same operation.
class RC4 {
 public:
  RC4();
  RC4(const RC4&) = delete;
  RC4& operator=(const RC4&) = delete;
  ~RC4();
  void setKey(const void* key, size_t len);
  void setKey(const vector<unsigned char>& key) { setKey(key.data(), key.size()); }
  // in and out may be the same.
  void encrypt(const void* in, void* out, size_t n);

 private:
  alignas(8) unsigned char mState[1040];  // RC4_KEY
};

}  // namespace qcrypt
