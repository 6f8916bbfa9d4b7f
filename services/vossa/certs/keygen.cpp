/*
 * Generates RSA and EC private keys and converts them to and from DER. privateKeyDer and
 * parsePrivateKeyDer are each other's inverse, which lets a key travel as bytes in a message.
 * Functions that return a key hand the caller a reference to free.
 */
#include "services/vossa/certs/keygen.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/qcrypt/keys.h"

namespace vossa {

namespace {

EVP_PKEY* generateRsa(unsigned bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  // Each step runs only if the one before succeeded; otherwise key stays null and the context is
  // still freed.
  if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits)) > 0)
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY* generateEc(int nid) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  // The named encoding is set explicitly because weakKeyReason refuses EC keys without it.
  if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid) > 0 &&
      EVP_PKEY_CTX_set_ec_param_enc(ctx, OPENSSL_EC_NAMED_CURVE) > 0)
    EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

bool checkKey(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

EVP_PKEY* generateKey(unsigned param) {
  if (param >= 1024) return generateRsa(param);
  // A new EC key is checked (its point on the curve) before it is used.
  EVP_PKEY* key = generateEc(int(param));
  if (key && !checkKey(key)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

vector<unsigned char> privateKeyDer(EVP_PKEY* key) {
  vector<unsigned char> out;
  if (!key) return out;
  int id = EVP_PKEY_get_base_id(key);
  // For other key types i2d_PrivateKey may produce a different encoding, so they are turned away
  // first.
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) return out;
  // The type-specific ("traditional") encoding: PKCS#1 or SEC 1.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n > 0) out = vector<unsigned char>(der, der + n);
  // Wipes the private key bytes before release. On failure n can be negative, which as a size
  // would be enormous, so 0 is passed.
  OPENSSL_clear_free(der, n > 0 ? size_t(n) : 0);
  return out;
}

EVP_PKEY* parsePrivateKeyDer(const vector<unsigned char>& der) {
  if (std::unique_ptr<qcrypt::RsaPrivateKey> k = qcrypt::RsaPrivateKey::parse(der)) {
    // k releases its own reference at the end of this block; the extra one keeps the key alive for
    // the caller.
    EVP_PKEY_up_ref(k->handle());
    return k->handle();
  }
  if (std::unique_ptr<qcrypt::EcPrivateKey> k = qcrypt::EcPrivateKey::parse(der)) {
    EVP_PKEY_up_ref(k->handle());
    return k->handle();
  }
  return nullptr;
}

}  // namespace vossa
