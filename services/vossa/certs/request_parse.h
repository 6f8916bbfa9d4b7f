// A parameter set read from a PKCS#10 request: subject, challenge password,
// the requested alternative names and key usages, and the key type.
#pragma once

#include <openssl/x509.h>

#include "core/vector.h"
#include "services/vossa/certs/cert_params.h"

namespace vossa {

// A request from DER or PEM bytes; null when they are neither.
X509_REQ* readRequest(const vector<unsigned char>& bytes);
void paramsFromRequest(X509_REQ* req, CertParams& params);
// The request's public key (the caller frees it): RSA, else EC; null for
// other keys.
EVP_PKEY* requestKey(X509_REQ* req);

}  // namespace vossa
