// Helpers shared by the key files (not part of the library's interface).
#pragma once

#include <stddef.h>

#include <openssl/types.h>

#include "core/vector.h"
#include "platform/qcrypt/bignum.h"

namespace qcrypt {
namespace keyutil {

// A private key of the given EVP_PKEY_* type from DER that must be consumed
// completely; nullptr otherwise (the error queue is left clean).
EVP_PKEY* parsePrivate(int type, const unsigned char* der, size_t n);
// A SubjectPublicKeyInfo of the given type (0: any type).
EVP_PKEY* parsePublic(int type, const unsigned char* der, size_t n);
// A number parameter of a key (OSSL_PKEY_PARAM_*); zero when absent.
BigNum bnParam(const EVP_PKEY* key, const char* name);
// The raw public bytes of an X25519 / Ed25519 key.
vector<unsigned char> rawPublic(const EVP_PKEY* key);

}  // namespace keyutil
}  // namespace qcrypt
