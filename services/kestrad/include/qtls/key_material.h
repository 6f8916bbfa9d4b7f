// Key material of a TLS connection: the handshake transcript, the PRFs of
// TLS 1.0/1.1 and TLS 1.2, the key block and its layout, and the record
// cipher interface with the AES-GCM record cipher.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/vector.h"
#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/hmac.h"

namespace qtls {

struct CipherSuite;  // tls.h

// Overwrites memory that held secrets (not optimised away).
void secureWipe(void* p, size_t n);

// Stops the program with a message: programming errors only.
[[noreturn]] void tlsAssertFail(const char* expr, const char* func);
#define TLS_ASSERT(cond) ((cond) ? (void)0 : ::qtls::tlsAssertFail(#cond, __func__))

// ---------------------------------------------------------------------------
// PRF

class TlsPrf {
 public:
  virtual ~TlsPrf() {}
  // PRF(secret, label, seed) cut to outLength bytes. False when the HMAC
  // cannot be made.
  virtual bool prf(const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
                   uint8_t* out, size_t outLength) const = 0;
};

// TLS 1.0/1.1: P_MD5(S1) XOR P_SHA1(S2), the secret's halves sharing the
// middle byte when its length is odd.
class Tls10Prf : public TlsPrf {
 public:
  bool prf(const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
           uint8_t* out, size_t outLength) const override;
};

// TLS 1.2: P_SHA256, or P_SHA384 for suites whose mac column is 3.
class Tls12Prf : public TlsPrf {
 public:
  explicit Tls12Prf(qcrypt::HashID hash) : mHash(hash) {}
  bool prf(const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed, size_t seedLen,
           uint8_t* out, size_t outLength) const override;
  qcrypt::HashID hash() const { return mHash; }

 private:
  qcrypt::HashID mHash;
};

// P_hash: HMAC(secret) with A(0) = label || seed; XORed into out when xorInto
// is set, else written.
bool pHash(qcrypt::HashID hash, const uint8_t* secret, size_t secretLen, const char* label, const uint8_t* seed,
           size_t seedLen, uint8_t* out, size_t outLength, bool xorInto);

// ---------------------------------------------------------------------------
// Handshake transcript

class HandshakeBuffer {
 public:
  enum Kind { MD5_SHA1 = 1, SHA256 = 5, SHA384 = 6 };

  HandshakeBuffer();
  ~HandshakeBuffer();
  HandshakeBuffer(const HandshakeBuffer&) = delete;
  HandshakeBuffer& operator=(const HandshakeBuffer&) = delete;

  // Kind for a version and suite: TLS 1.2 -> 6 for mac 3, else 5; below 1
  // always 1.
  static int kindFor(uint16_t version, const CipherSuite& suite);
  void setKind(int kind) { mKind = kind; }
  int kind() const { return mKind; }
  bool buffering() const { return mBuffering; }

  // Buffers the message, or updates the hash once buffering has stopped.
  void add(const uint8_t* msg, size_t n);
  void add(const vector<unsigned char>& msg) { add(msg.data(), msg.size()); }
  // Creates the hash of the kind, feeds it the buffer and empties it.
  void stopBuffering();
  // Messages so far (while buffering).
  const vector<unsigned char>& raw() const { return mRaw; }
  void clearRaw() { mRaw.clear(); }
  // Digest of the transcript so far (the running hash is not disturbed):
  // 36, 32 or 48 bytes; empty while still buffering with no kind set.
  vector<unsigned char> currentHash() const;

 private:
  int mKind = MD5_SHA1;
  bool mBuffering = true;
  vector<unsigned char> mRaw;
  std::unique_ptr<qcrypt::Digest> mHash;
};

// ---------------------------------------------------------------------------
// Record ciphers

class RecordCipher {
 public:
  virtual ~RecordCipher() {}
  // Protected length of n plaintext bytes (without any explicit IV/nonce).
  virtual size_t ciphertextLength(size_t n) const = 0;
  virtual size_t blockSize() const = 0;
  virtual void setIV(const uint8_t* iv, size_t size) = 0;
  // Writes ciphertextLength(n) bytes to out (which may be in). False on a
  // cipher failure.
  virtual bool encrypt(const uint8_t* in, size_t n, const uint8_t* ad, size_t adLen, uint8_t* out) = 0;
  // Returns the plaintext length written to out (which may be in), or -1.
  // ad is rewritten with the plaintext length where the cipher needs it.
  virtual long decrypt(const uint8_t* in, size_t n, uint8_t* ad, size_t adLen, uint8_t* out) = 0;
};

// AES-GCM records: 12-byte nonce (set by setIV), 16-byte tag after the data.
class GcmRecordCipher : public RecordCipher {
 public:
  // 16 or 32 key bytes; false otherwise.
  bool init(const uint8_t* key, size_t keyLen);
  size_t ciphertextLength(size_t n) const override { return n + 16; }
  size_t blockSize() const override { return 16; }
  void setIV(const uint8_t* iv, size_t size) override;
  bool encrypt(const uint8_t* in, size_t n, const uint8_t* ad, size_t adLen, uint8_t* out) override;
  long decrypt(const uint8_t* in, size_t n, uint8_t* ad, size_t adLen, uint8_t* out) override;

 private:
  qcrypt::GCMCipher mGcm;
  uint8_t mNonce[12] = {};
};

// ---------------------------------------------------------------------------
// Key block

class KeyMaterial {
 public:
  KeyMaterial() {}
  ~KeyMaterial();
  KeyMaterial(const KeyMaterial&) = delete;
  KeyMaterial& operator=(const KeyMaterial&) = delete;

  // Sizes the key block for the version and suite. False for a GCM suite at
  // TLS 1.0 / DTLS 1.0 and for an unknown mac column.
  bool init(bool server, uint16_t version, const CipherSuite& suite);

  bool server = false;
  uint16_t version = 0;
  int mode = 0;              // 0 CBC, 1 GCM
  size_t ivLength = 0;       // per-record IV or nonce
  size_t explicitLength = 0; // explicit part sent in each record
  size_t macKeyLength = 0;
  size_t encKeyLength = 0;
  size_t fixedIvLength = 0;
  vector<unsigned char> keyBlock;
  uint64_t writeNonce = 0;  // GCM nonce counters
  uint64_t readNonce = 0;

  size_t keyBlockLength() const { return 2 * (macKeyLength + encKeyLength + fixedIvLength); }
  // Slots of the key block (valid once keyBlock has keyBlockLength bytes).
  uint8_t* clientMacKey() { return keyBlock.data(); }
  uint8_t* serverMacKey() { return clientMacKey() + macKeyLength; }
  uint8_t* clientKey() { return serverMacKey() + macKeyLength; }
  uint8_t* serverKey() { return clientKey() + encKeyLength; }
  uint8_t* clientIv() { return serverKey() + encKeyLength; }
  uint8_t* serverIv() { return clientIv() + fixedIvLength; }
  uint8_t* writeMacKey() { return server ? serverMacKey() : clientMacKey(); }
  uint8_t* readMacKey() { return server ? clientMacKey() : serverMacKey(); }
  uint8_t* writeKey() { return server ? serverKey() : clientKey(); }
  uint8_t* readKey() { return server ? clientKey() : serverKey(); }
  uint8_t* writeIv() { return server ? serverIv() : clientIv(); }
  uint8_t* readIv() { return server ? clientIv() : serverIv(); }
};

}  // namespace qtls
