// Making X.509 certificates: the common base (version 3, a 63-bit random
// serial, the validity with its cap in 2038, the extensions), self-signed
// certificates and certificates signed by a local CA.
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/message.h"
#include "services/vossa/certs/cert_params.h"

namespace vossa {

class CertObject;

const uint64_t kValidityCap = 2147397247u;  // 2038-01-18 03:14:07 UTC

// Fills cert from the parameters (validity, serial, extensions); issuer
// null for a self-signed certificate. SKID and AKID go into params.
bool createCertBase(CertParams& params, X509* cert, X509* issuer, const string& crlText, uint32_t usage);
// The subject name of the parameters; null when an attribute is refused.
X509_NAME* subjectName(const CertParams& params);
// The message digest of the parameters' NID (SHA-256 for 0).
const EVP_MD* digestOf(uint32_t nid);
// A self-signed certificate for key (the caller frees it), or null. Its key
// usage is `usage`: keyCertSign (with basicConstraints CA) only when the
// parameters ask for it, so the SCEP client's signer is an end entity.
X509* createSelfSignedCert(CertParams& params, const string& crlText, EVP_PKEY* key, uint32_t usage);
// Issues the object's certificate with the CA's key over `key` (the new
// object's key, or a request's public key, which is not kept in the private
// key field unless storeKey is false). An error reply, or empty on success.
zl::message createCert(CertObject& obj, CertObject& ca, EVP_PKEY* key, bool storeKey = true);
// The key type (and curve) of params from the key.
void takeKeyType(CertParams& params, EVP_PKEY* key);
vector<unsigned char> certDer(X509* cert);
// "digitalSignature,keyEncipherment,..." of the low usage bits.
string usageText(uint32_t usage);
// "serverAuth,clientAuth,..." of the extended-usage bits.
string extendedUsageText(uint32_t usage);
// Upper-case hex of the certificate's serial.
string serialHex(X509* cert);

}  // namespace vossa
