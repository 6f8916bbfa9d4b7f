// The subject alternative names of a certificate that the store keeps:
// e-mail addresses, DNS names and IP addresses (other kinds are dropped).
// (Kept apart from the X.509 wrapper: OpenSSL's x509v3.h defines the
// key-usage macros under the names the wrapper uses.)
#pragma once

#include <openssl/types.h>

#include "core/vector.h"
#include "services/vossa/certs/cert_params.h"

namespace vossa {

vector<AltName> readAltNames(X509* x);

}  // namespace vossa
