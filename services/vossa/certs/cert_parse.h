// A parameter set read from a parsed certificate.
#pragma once

#include <stdint.h>

#include "core/vector.h"
#include "services/vossa/certs/cert_params.h"

namespace qcrypt {
class X509Certificate;
}

namespace vossa {

// Fills params from the certificate (its DER included); the fingerprint is
// the SHA-256 of the DER in hexadecimal.
void paramsFromCertificate(const qcrypt::X509Certificate& cert, CertParams& params);
// The store's key-usage bits for the crypto library's usage report.
uint32_t usageFromReport(uint32_t report);
// The subject-name hash: SHA-1 of the name's DER as it stands, first four
// bytes read little-endian.
uint32_t nameHash(const vector<unsigned char>& nameDer);
string fingerprintOf(const vector<unsigned char>& der);

}  // namespace vossa
