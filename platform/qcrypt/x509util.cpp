/*
 * Copies the content octets of an ASN.1 string; a null string gives an empty vector.
 */
#include "platform/qcrypt/x509util.h"

#include <openssl/asn1.h>

namespace qcrypt {
namespace detail {

vector<unsigned char> asn1Bytes(const ASN1_STRING* s) {
  if (!s) return vector<unsigned char>();
  return toBytes(ASN1_STRING_get0_data(s), size_t(ASN1_STRING_length(s)));
}

}  // namespace detail
}  // namespace qcrypt
