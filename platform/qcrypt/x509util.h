// Helpers shared by the certificate, CRL and container code of the library
// (not part of its interface).
#pragma once

#include <string.h>

#include <openssl/types.h>

#include "core/vector.h"

namespace qcrypt {
namespace detail {

inline vector<unsigned char> toBytes(const unsigned char* p, size_t n) {
  return p && n ? vector<unsigned char>(p, p + n) : vector<unsigned char>();
}

inline bool sameBytes(const vector<unsigned char>& a, const vector<unsigned char>& b) {
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

// The content octets of an ASN.1 string (bit strings and octet strings).
vector<unsigned char> asn1Bytes(const ASN1_STRING* s);

}  // namespace detail
}  // namespace qcrypt
