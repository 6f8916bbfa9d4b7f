/*
 * Encrypts private keys for storage and decrypts them again, with an RC4 key derived from the
 * device and the object. The derivation is repeatable, so no key has to be stored beside the
 * cipher text; in return, a stored key opens only on the same device values and under the id and
 * slot it was encrypted with.
 */
#include "services/vossa/store/key_at_rest.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/cipher.h"
#include "platform/qcrypt/digest.h"
#include "platform/qcrypt/init.h"
#include "services/vossa/certs/cert_params.h"
#include "services/vossa/device.h"
#include "services/vossa/certs/keygen.h"

namespace vossa {

namespace {

// 34 printable characters; hashed with the terminating NUL.
const char kSalt[] = "Ombrelix/cm keys at rest: v1 k9Qz7";
// 34 characters and the NUL make 35. Any change to the text changes every object key, and keys
// already stored would no longer open.
static_assert(sizeof kSalt == 35, "the salt has 34 characters");

// Fixes the byte order whatever the processor: 0x01020304 is hashed as 04 03 02 01.
void putLe(qcrypt::SHA1& h, uint32_t v) {
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  h.update(b, 4);
}

// RC4 is its own inverse, so this one function serves both directions; the output is as long as
// the input.
void rc4(const string& key, const vector<unsigned char>& in, vector<unsigned char>& out) {
  qcrypt::RC4 c;
  c.setKey(key.data(), key.size());
  out.resize(in.size());
  if (!in.empty()) c.encrypt(in.data(), out.data(), in.size());
}

vector<unsigned char> spkiDer(EVP_PKEY* key) {
  vector<unsigned char> out;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n > 0) out = vector<unsigned char>(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

string objectKey(uint32_t id, uint32_t slot) {
  qcrypt::SHA1 h;
  h.update(kSalt, sizeof kSalt);
  putLe(h, device().seed);
  h.update(device().perDevice.data(), device().perDevice.size());
  putLe(h, id);
  if (slot) putLe(h, slot);
  unsigned char d[20];
  h.final(d);
  // The length is given because a digest may contain zero bytes.
  return string(reinterpret_cast<const char*>(d), 20);
}

bool encryptKey(uint32_t id, EVP_PKEY* key, vector<unsigned char>& out, uint32_t slot) {
  out.clear();
  vector<unsigned char> der = privateKeyDer(key);
  if (der.empty() && key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) der = spkiDer(key);
  if (der.empty()) {
    qcrypt::printErrors(cerr, "enc key");
    return false;
  }
  rc4(objectKey(id, slot), der, out);
  // The plain DER is wiped before its memory is released.
  OPENSSL_cleanse(der.data(), der.size());
  return true;
}

EVP_PKEY* decryptKey(uint32_t id, uint32_t keyType, const vector<unsigned char>& stored, uint32_t slot) {
  if (stored.empty() || (keyType != KEY_RSA && keyType != KEY_EC)) return nullptr;
  vector<unsigned char> der;
  rc4(objectKey(id, slot), stored, der);
  EVP_PKEY* key = parsePrivateKeyDer(der);
  // RC4 itself does not tell a wrong key from a right one; only the parse and this comparison with
  // the recorded type do.
  if (key && EVP_PKEY_get_base_id(key) != (keyType == KEY_RSA ? EVP_PKEY_RSA : EVP_PKEY_EC)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  if (!key && keyType == KEY_EC) {
    const unsigned char* p = der.data();
    key = d2i_PUBKEY(nullptr, &p, long(der.size()));
    // The public key must fill the data exactly; left over bytes mean it is not what was stored.
    if (key && (p != der.data() + der.size() || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) {
    cout << "decrypt key failed" << endl;
    qcrypt::printErrors(cerr, "decrypt key");
  }
  return key;
}

}  // namespace vossa
