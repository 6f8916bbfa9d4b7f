// The DER structures the TLS code needs besides the key parsers: the ECDSA
// signature SEQUENCE { INTEGER r, INTEGER s } and the PKCS#1 DigestInfo.
#pragma once

#include <stddef.h>

#include "core/vector.h"
#include "platform/qcrypt/bignum.h"
#include "platform/qcrypt/digest.h"

namespace qcrypt {

// DER of SEQUENCE { r, s }; empty on failure.
vector<unsigned char> encodeEcdsaSignature(const BigNum& r, const BigNum& s);
// Strict DER (nothing following, minimal integers); false otherwise.
bool decodeEcdsaSignature(const unsigned char* der, size_t n, BigNum& r, BigNum& s);
inline bool decodeEcdsaSignature(const vector<unsigned char>& der, BigNum& r, BigNum& s) {
  return decodeEcdsaSignature(der.data(), der.size(), r, s);
}

// DigestInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING digest } of a
// digest computed with id (MD5, SHA-1, SHA-2); empty for other ids or a
// digest of the wrong length.
vector<unsigned char> encodeDigestInfo(HashID id, const vector<unsigned char>& digest);
// The digest inside a DigestInfo when its algorithm is id's (parameters NULL
// or absent), the encoding is strict DER and the digest has id's length;
// empty otherwise.
vector<unsigned char> decodeDigestInfo(const unsigned char* der, size_t n, HashID id);

}  // namespace qcrypt
