// AES-GCM record protection: the 12-byte nonce comes from setIV, the tag
// follows the ciphertext.
#include <string.h>

#include "services/kestrad/include/qtls/key_material.h"

namespace qtls {

// A 24-byte key returns false before mGcm sees it.
bool GcmRecordCipher::init(const uint8_t* key, size_t keyLen) {
  if (keyLen != 16 && keyLen != 32) return false;
  return mGcm.setKey(key, keyLen);
}

void GcmRecordCipher::setIV(const uint8_t* iv, size_t size) {
  TLS_ASSERT(size == sizeof(mNonce));
  memcpy(mNonce, iv, sizeof(mNonce));
}

bool GcmRecordCipher::encrypt(const uint8_t* in, size_t n, const uint8_t* ad, size_t adLen, uint8_t* out) {
  // Success means exactly n + 16 bytes came out, so out needs room for the tag: 100 bytes in, 116
  // out.
  return mGcm.encrypt(mNonce, sizeof(mNonce), ad, adLen, in, n, out) == int(n + 16);
}

long GcmRecordCipher::decrypt(const uint8_t* in, size_t n, uint8_t* ad, size_t adLen, uint8_t* out) {
  // Input shorter than the 16-byte tag cannot hold a record, and TLS 1.2 additional data has 13
  // bytes.
  if (n < 16 || adLen != 13) return -1;
  return mGcm.decrypt(mNonce, sizeof(mNonce), ad, adLen, in, n, out);
}

}  // namespace qtls
