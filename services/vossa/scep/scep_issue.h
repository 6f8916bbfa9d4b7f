// Issuing a certificate from a request that reached a SCEP server.
#pragma once

#include <openssl/x509.h>
#include <stdint.h>

#include "core/string.h"

namespace vossa {

class CertStore;
class CertObject;

// A new issued certificate of the CA for the request, valid for `days`.
// Requests never make a CA: certificate and CRL signing asked for by the
// request are dropped. The subject and the alternative names the request
// brought are kept as asked and logged. Null with `error` set on failure.
CertObject* issueFromRequest(CertStore& store, uint32_t caId, X509_REQ* req, uint32_t days, string& error);

}  // namespace vossa
