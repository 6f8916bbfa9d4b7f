/*
 * Runs block ciphers over whole buffers: a generic CBC loop built on the virtual block calls, and
 * AES and AES-GCM on OpenSSL's EVP contexts. AES and GCMCipher take their EVP_CIPHER objects from
 * one table, filled by aesCipher on first use. A successful setKey has to come first; until then
 * the AES modes and GCM refuse to work. AES keeps two ECB contexts for single blocks, while run
 * builds a fresh context from the stored key for each CBC or CFB call.
 */
#include "platform/qcrypt/cipher.h"

#include <limits.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/hooks.h"
#include "platform/qcrypt/init.h"

namespace qcrypt {

BlockCipher::~BlockCipher() {}

// The caller's iv is copied and left unchanged, so continuing a stream takes the last ciphertext
// block as the next iv. With 16-byte blocks n = 20 is refused (20 % 16 = 4), and n = 0 succeeds
// without writing.
bool BlockCipher::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  size_t bs = blockSize();
  // The upper bound protects the fixed 16-byte chain buffer from a larger block size.
  if (bs == 0 || bs > 16 || n % bs) return false;
  uint8_t chain[16];
  memcpy(chain, iv, bs);
  for (size_t off = 0; off < n; off += bs) {
    // Input is folded into chain before out is written, which is what lets both be the same
    // buffer.
    for (size_t i = 0; i < bs; ++i) chain[i] ^= in[off + i];
    encryptBlock(chain, chain);
    memcpy(out + off, chain, bs);
  }
  return true;
}

bool BlockCipher::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  size_t bs = blockSize();
  if (bs == 0 || bs > 16 || n % bs) return false;
  uint8_t chain[16], next[16], plain[16];
  memcpy(chain, iv, bs);
  for (size_t off = 0; off < n; off += bs) {
    memcpy(next, in + off, bs);  // in may be out
    decryptBlock(next, plain);
    for (size_t i = 0; i < bs; ++i) out[off + i] = plain[i] ^ chain[i];
    // The saved ciphertext, not the decrypted block, is what the next block is XORed with.
    memcpy(chain, next, bs);
  }
  OPENSSL_cleanse(plain, sizeof plain);
  return true;
}

// ---- AES

namespace {

EVP_CIPHER_CTX* newCipherCtx() {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) abortWithCause("qcrypt: out of memory");
  return c;
}

// Fetched once per kind and kept for the life of the process.
EVP_CIPHER* gAes[2][4];

// Slots are set back to null so that no freed cipher stays reachable through the table.
void freeCiphers() {
  for (auto& row : gAes)
    for (EVP_CIPHER*& c : row) {
      EVP_CIPHER_free(c);
      c = nullptr;
    }
}

// The table owns the returned cipher, so callers must not free it. Null means an unknown mode or a
// failed fetch; a failed fetch leaves the slot empty and is tried again on the next call.
const EVP_CIPHER* aesCipher(size_t keyLen, const char* mode) {
  EVP_CIPHER* (&cache)[2][4] = gAes;
  static const char* const modes[] = {"ECB", "CBC", "CFB", "GCM"};
  // Anything but 16 counts as a 256-bit key, so callers must pass 16 or 32.
  int k = keyLen == 16 ? 0 : 1;
  int m = 0;
  while (m < 4 && strcmp(modes[m], mode) != 0) ++m;
  if (m == 4) return nullptr;
  if (!cache[k][m]) {
    static bool registered = false;
    if (!registered) {
      registered = true;
      atCleanup(freeCiphers);
    }
    char name[32];
    // For keyLen 32 and mode "CBC", k = 1 and m = 1, and the name is "AES-256-CBC".
    snprintf(name, sizeof name, "AES-%d-%s", k == 0 ? 128 : 256, mode);
    cache[k][m] = EVP_CIPHER_fetch(nullptr, name, nullptr);
  }
  return cache[k][m];
}

}  // namespace

AES::AES(size_t keyLen) : mKeyLen(keyLen), mEcbEnc(newCipherCtx()), mEcbDec(newCipherCtx()) {
  memset(mKey, 0, sizeof mKey);
}

// EVP_CIPHER_CTX_free clears the expanded key schedule.
AES::~AES() {
  OPENSSL_cleanse(mKey, sizeof mKey);
  EVP_CIPHER_CTX_free(mEcbEnc);
  EVP_CIPHER_CTX_free(mEcbDec);
}

// The keyed flag drops first and returns only at the end, so a failed change of key disables the
// object instead of leaving the old key in use.
bool AES::setKey(const void* key, size_t len) {
  mKeyed = false;
  if (len != mKeyLen) return false;
  const EVP_CIPHER* ecb = aesCipher(mKeyLen, "ECB");
  memcpy(mKey, key, len);
  if (!ecb || EVP_EncryptInit_ex(mEcbEnc, ecb, nullptr, mKey, nullptr) != 1 ||
      EVP_DecryptInit_ex(mEcbDec, ecb, nullptr, mKey, nullptr) != 1)
    return false;
  // With padding on, decryption would hold back the last block and decryptBlock would get no
  // output from its single update.
  EVP_CIPHER_CTX_set_padding(mEcbEnc, 0);
  EVP_CIPHER_CTX_set_padding(mEcbDec, 0);
  mKeyed = true;
  return true;
}

// There is no error return: without a key, or when OpenSSL fails, the output is 16 zero bytes.
void AES::encryptBlock(const uint8_t* in, uint8_t* out) {
  int len = 0;
  if (!mKeyed || EVP_EncryptUpdate(mEcbEnc, out, &len, in, 16) != 1) memset(out, 0, 16);
}

void AES::decryptBlock(const uint8_t* in, uint8_t* out) {
  int len = 0;
  if (!mKeyed || EVP_DecryptUpdate(mEcbDec, out, &len, in, 16) != 1) memset(out, 0, 16);
}

bool AES::run(const EVP_CIPHER* c, bool enc, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  // EVP lengths are ints, so larger buffers are refused, not truncated.
  if (!mKeyed || !c || n > size_t(INT_MAX)) return false;
  EVP_CIPHER_CTX* ctx = newCipherCtx();
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, mKey, iv, enc ? 1 : 0) == 1;
  // Without padding, 32 bytes of CBC input give exactly 32 bytes of output; padding would add a
  // block beyond the caller's buffer.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0, fin = 0;
  ok = ok && (n == 0 || EVP_CipherUpdate(ctx, out, &len, in, int(n)) == 1);
  // Failures are collected in ok instead of returning early, so the context is freed on each path.
  ok = ok && EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Checking the length first means a bad size fails before anything is written to out.
bool AES::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  return n % 16 == 0 && run(aesCipher(mKeyLen, "CBC"), true, iv, in, out, n);
}

bool AES::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  return n % 16 == 0 && run(aesCipher(mKeyLen, "CBC"), false, iv, in, out, n);
}

bool AES::cfbEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  return run(aesCipher(mKeyLen, "CFB"), true, iv, in, out, n);
}

bool AES::cfbDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  return run(aesCipher(mKeyLen, "CFB"), false, iv, in, out, n);
}

// ---- GCM

GCMCipher::GCMCipher() : mCtx(newCipherCtx()) {}

GCMCipher::GCMCipher(const AES& aes) : GCMCipher() { setKey(aes.key(), aes.keyLength()); }

GCMCipher::~GCMCipher() { EVP_CIPHER_CTX_free(mCtx); }

// The -1 leaves the direction open; encrypt and decrypt each choose it when they set the nonce.
bool GCMCipher::setKey(const void* key, size_t len) {
  mKeyed = false;
  if (len != 16 && len != 32) return false;
  const EVP_CIPHER* c = aesCipher(len, "GCM");
  // The key is set once; every record then supplies only its nonce.
  if (!c || EVP_CipherInit_ex(mCtx, c, nullptr, static_cast<const uint8_t*>(key), nullptr, -1) != 1)
    return false;
  mKeyed = true;
  return true;
}

// The caller must never repeat a nonce under the same key, since GCM loses its protection then and
// nothing here checks it. out needs room for n + 16 bytes.
int GCMCipher::encrypt(const uint8_t* nonce, size_t nonceLen, const uint8_t* ad, size_t adLen, const uint8_t* in,
                       size_t n, uint8_t* out) {
  // Room for the tag is taken off the limit so that n + 16 still fits the int result.
  if (!mKeyed || nonceLen == 0 || n > size_t(INT_MAX - TAG_SIZE) || adLen > size_t(INT_MAX)) return -1;
  int len = 0;
  // The nonce length must be set before the nonce itself. Null cipher and key arguments keep the
  // key from setKey.
  if (EVP_CIPHER_CTX_ctrl(mCtx, EVP_CTRL_GCM_SET_IVLEN, int(nonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(mCtx, nullptr, nullptr, nullptr, nonce) != 1)
    return -1;
  // A null output pointer marks the bytes as associated data: authenticated but not encrypted, and
  // required before the text.
  if (adLen && EVP_EncryptUpdate(mCtx, nullptr, &len, ad, int(adLen)) != 1) return -1;
  if (n && EVP_EncryptUpdate(mCtx, out, &len, in, int(n)) != 1) return -1;
  if (EVP_EncryptFinal_ex(mCtx, out + n, &len) != 1) return -1;
  // The tag exists only after the final call. For n = 100 it lands at out[100] and the result is
  // 116.
  if (EVP_CIPHER_CTX_ctrl(mCtx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + n) != 1) return -1;
  return int(n + TAG_SIZE);
}

int GCMCipher::decrypt(const uint8_t* nonce, size_t nonceLen, const uint8_t* ad, size_t adLen, const uint8_t* in,
                       size_t n, uint8_t* out) {
  if (!mKeyed || nonceLen == 0 || n < TAG_SIZE || n > size_t(INT_MAX) || adLen > size_t(INT_MAX)) return -1;
  // For n = 116 the body is 100 bytes and the tag starts at in[100].
  size_t body = n - TAG_SIZE;
  uint8_t tag[TAG_SIZE];
  memcpy(tag, in + body, TAG_SIZE);  // in may be out
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(mCtx, EVP_CTRL_GCM_SET_IVLEN, int(nonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(mCtx, nullptr, nullptr, nullptr, nonce) != 1)
    return -1;
  if (adLen && EVP_DecryptUpdate(mCtx, nullptr, &len, ad, int(adLen)) != 1) return -1;
  if (body && EVP_DecryptUpdate(mCtx, out, &len, in, int(body)) != 1) return -1;
  // The expected tag must be supplied before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(mCtx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1 ||
      EVP_DecryptFinal_ex(mCtx, out + body, &len) != 1) {
    // Never hand out plaintext that failed authentication.
    if (body) OPENSSL_cleanse(out, body);
    return -1;
  }
  // A message holding only a tag returns 0, so callers must test for -1 and not for zero.
  return int(body);
}

}  // namespace qcrypt
