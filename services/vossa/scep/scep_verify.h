// The signature check of a signed SCEP message: the signer info's digest
// algorithm, the content digest in its signed attributes and the signature
// over those attributes, checked against a given certificate.
#pragma once

#include <openssl/pkcs7.h>

#include "core/string.h"

namespace vossa {

// True when the first signer info of the signed-data p7 verifies with
// signer's public key; otherwise `why` names the failed step. Content
// digests are computed for MD5, SHA-1 and SHA-256 only.
bool verifySignerInfo(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* signer, string& why);

}  // namespace vossa
