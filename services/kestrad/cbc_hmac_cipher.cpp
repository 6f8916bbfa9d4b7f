// CBC record protection with HMAC, 3DES-EDE, and the constant-time check of
// a decrypted record's padding and MAC.
//
// The check is written against the Lucky Thirteen timing attack: how much
// is scanned, copied and hashed must not depend on the padding length or on
// whether the padding is good. The padding scan always covers the last
// min(n, 256) bytes, the MAC is copied out with a scan over every position
// it could start at, and after the HMAC over the real plaintext a dummy
// digest hashes the blocks that a maximal plaintext would have needed in
// addition, so that every record of a given length costs the same number of
// compression-function calls.
#include <string.h>

#include "services/kestrad/include/qtls/cbc_hmac_cipher.h"

namespace qtls {

// ---------------------------------------------------------------------------
// 3DES

bool TripleDes::setKey(const void* key, size_t len) {
  if (len != 24) return false;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  return mK1.setKey(k, 8) && mK2.setKey(k + 8, 8) && mK3.setKey(k + 16, 8);
}

void TripleDes::encryptBlock(const uint8_t* in, uint8_t* out) {
  mK1.encryptBlock(in, out);
  mK2.decryptBlock(out, out);
  mK3.encryptBlock(out, out);
}

void TripleDes::decryptBlock(const uint8_t* in, uint8_t* out) {
  mK3.decryptBlock(in, out);
  mK2.encryptBlock(out, out);
  mK1.decryptBlock(out, out);
}

// ---------------------------------------------------------------------------
// Constant-time helpers: masks are all ones (true) or all zeros (false).

namespace {

inline size_t ctMsb(size_t a) { return size_t(0) - (a >> (sizeof(size_t) * 8 - 1)); }
// a < b for values below 2^63.
inline size_t ctLt(size_t a, size_t b) { return ctMsb(a - b); }
inline size_t ctGe(size_t a, size_t b) { return ~ctLt(a, b); }
inline size_t ctIsZero(size_t a) { return ctMsb(~a & (a - 1)); }
inline size_t ctEq(size_t a, size_t b) { return ctIsZero(a ^ b); }
inline size_t ctSelect(size_t mask, size_t a, size_t b) { return (mask & a) | (~mask & b); }

size_t hashBlockSize(qcrypt::HashID id) { return id == qcrypt::HASH_SHA384 || id == qcrypt::HASH_SHA512 ? 128 : 64; }
size_t hashLengthField(qcrypt::HashID id) { return hashBlockSize(id) == 128 ? 16 : 8; }

// Compression-function calls for the inner hash of an HMAC over len bytes
// (the key block first).
size_t innerBlocks(size_t len, size_t block, size_t lenField) { return 1 + (len + lenField + 1 + block - 1) / block; }

const uint8_t kZeros[1024] = {};

}  // namespace

long cbcCheckRecord(qcrypt::HMAC& mac, uint8_t* ad, const uint8_t* rec, size_t n, CbcCheckWork* work) {
  const size_t macLen = mac.size();
  if (n < macLen || n == 0 || macLen == 0 || macLen > 64) return -1;
  CbcCheckWork w;

  // Padding: p = last byte + 1 bytes, each of value p - 1.
  const size_t last = rec[n - 1];
  size_t p = last + 1;
  size_t good = ctGe(n, macLen + p);
  const size_t scan = n < 256 ? n : 256;
  for (size_t i = 0; i < scan; ++i) {
    size_t b = rec[n - 1 - i];
    size_t inPad = ctLt(i, p);
    good &= ~(inPad & ~ctEq(b, last));
    ++w.bytesScanned;
  }
  p = ctSelect(good, p, 0);
  const size_t e = n - macLen - p;

  // Additional data carries the plaintext length.
  ad[11] = uint8_t(e >> 8);
  ad[12] = uint8_t(e);

  // HMAC over the real plaintext ...
  uint8_t computed[64];
  mac.update(ad, 13);
  mac.update(rec, e);
  mac.final(computed);
  // ... then dummy blocks up to what the longest possible plaintext costs.
  const qcrypt::HashID id = mac.id();
  const size_t block = hashBlockSize(id), lenField = hashLengthField(id);
  const size_t realBlocks = innerBlocks(13 + e, block, lenField);
  const size_t maxBlocks = innerBlocks(13 + n - macLen, block, lenField);
  const size_t outerBlocks = innerBlocks(macLen, block, lenField);
  size_t dummyBytes = (maxBlocks - realBlocks) * block;
  size_t dummyFed = 0;
  // The HMAC has restarted after final(); the dummy blocks go through it and
  // are discarded by reset(), which runs for every record.
  while (dummyBytes) {
    size_t take = dummyBytes < sizeof(kZeros) ? dummyBytes : sizeof(kZeros);
    mac.update(kZeros, take);
    dummyFed += take;
    dummyBytes -= take;
  }
  mac.reset();
  // Blocks actually hashed: the MAC's inner and outer hash and the dummy run.
  w.hashBlocks = realBlocks + dummyFed / block + outerBlocks;

  // Copy the MAC out from offset e, looking at every offset it could have.
  uint8_t received[64] = {};
  const size_t hi = n - macLen;
  const size_t lo = hi > 256 ? hi - 256 : 0;
  for (size_t k = lo; k <= hi; ++k) {
    uint8_t m = uint8_t(ctEq(k, e));
    for (size_t j = 0; j < macLen; ++j) received[j] |= rec[k + j] & m;
    w.bytesScanned += macLen;
  }

  uint8_t diff = 0;
  for (size_t j = 0; j < macLen; ++j) diff |= computed[j] ^ received[j];
  good &= ctIsZero(diff);
  secureWipe(computed, sizeof(computed));
  secureWipe(received, sizeof(received));
  if (work) *work = w;
  return good ? long(e) : -1;
}

// ---------------------------------------------------------------------------
// CbcHmacCipher

CbcHmacCipher::CbcHmacCipher(std::unique_ptr<qcrypt::BlockCipher> cipher, qcrypt::HashID hash,
                             const uint8_t* macKey, size_t macKeyLen)
    : mCipher(std::move(cipher)), mHmac(hash, macKey, macKeyLen) {}

CbcHmacCipher::~CbcHmacCipher() { secureWipe(mIv, sizeof(mIv)); }

size_t CbcHmacCipher::ciphertextLength(size_t n) const {
  const size_t bs = blockSize();
  if (bs == 0) return 0;
  const size_t m = mHmac.size();
  return n + m + (bs - (n + m) % bs);
}

void CbcHmacCipher::setIV(const uint8_t* iv, size_t size) {
  if (!(size == 16 || size == 8)) tlsAssertFail("size == 16 || size == 8", __func__);
  memcpy(mIv, iv, size);
}

bool CbcHmacCipher::encrypt(const uint8_t* in, size_t n, const uint8_t* ad, size_t adLen, uint8_t* out) {
  if (!mCipher) tlsAssertFail("mCipher", __func__);
  if (!mHmac.valid()) tlsAssertFail("mHmac", __func__);
  if (adLen != 13) return false;
  const size_t bs = blockSize();
  const size_t m = mHmac.size();
  const size_t total = ciphertextLength(n);
  const size_t p = total - n - m;
  mHmac.update(ad, adLen);
  mHmac.update(in, n);
  uint8_t tag[64];
  mHmac.final(tag);
  if (out != in) memmove(out, in, n);
  memcpy(out + n, tag, m);
  memset(out + n + m, int(p - 1), p);
  secureWipe(tag, sizeof(tag));
  (void)bs;
  return mCipher->cbcEncrypt(mIv, out, out, total);
}

long CbcHmacCipher::decrypt(const uint8_t* in, size_t n, uint8_t* ad, size_t adLen, uint8_t* out) {
  if (!mCipher) tlsAssertFail("mCipher", __func__);
  if (!mHmac.valid()) tlsAssertFail("mHmac", __func__);
  const size_t bs = blockSize();
  if (adLen != 13 || n == 0 || n % bs != 0 || n < mHmac.size()) return -1;
  if (!mCipher->cbcDecrypt(mIv, in, out, n)) return -1;
  return cbcCheckRecord(mHmac, ad, out, n, &mWork);
}

}  // namespace qtls
