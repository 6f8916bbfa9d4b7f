// Private keys for new certificates and requests.
//
// A key parameter of 1024 or more is an RSA modulus size in bits (public
// exponent 65537); a smaller value is the OpenSSL NID of an EC curve
// (415 P-256, 715 P-384, 716 P-521), encoded as a named curve.
#pragma once

#include <openssl/types.h>

#include "core/vector.h"

namespace vossa {

const unsigned kDefaultKeyParam = 2048;

// A new key (an EC key checked after generation); null on failure.
EVP_PKEY* generateKey(unsigned param);
// PKCS#1 RSAPrivateKey for RSA, SEC 1 ECPrivateKey for EC; empty for other
// keys or on failure.
vector<unsigned char> privateKeyDer(EVP_PKEY* key);
// A private key from privateKeyDer's forms (RSA tried first); null when the
// bytes are neither.
EVP_PKEY* parsePrivateKeyDer(const vector<unsigned char>& der);

}  // namespace vossa
