// The trust-store interface and certification path building and validation.
// Validation is this library's own loop over OpenSSL primitives (signature
// checks, host and address matching, CRL lookups); it never uses X509_STORE,
// so the store decides alone which certificates and CRLs exist.
#pragma once

#include <openssl/types.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/timepoint.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509crl.h"

namespace qcrypt {

class CertificateStore {
 public:
  virtual ~CertificateStore() {}
  // A certificate whose subject is the name and, when the key id is not
  // empty, whose subject key identifier has those bytes; empty when none.
  virtual RefPtr<X509Certificate> findIssuer(const DistinguishedName& name,
                                             const vector<unsigned char>& keyId) = 0;
  // The CRL that covers the certificate (issued by its issuer); empty when none.
  virtual RefPtr<X509Crl> findCrl(const X509Certificate& cert) = 0;
};

// Results of x509ValidatePath.
enum PathResult {
  PATH_OK = 0,
  PATH_EMPTY = 1,               // no certificate at all
  PATH_NAME_MISMATCH = 2,       // expected name, address or purpose not in the leaf
  PATH_ISSUER_NOT_CA = 3,       // an issuer without CA:TRUE (or beyond its path length)
  PATH_NOT_YET_VALID = 4,
  PATH_EXPIRED = 5,
  PATH_UNTRUSTED = 6,           // the top certificate is not from the store
  PATH_BAD_KEY = 7,             // public key unreadable, or of an unsupported type or size
  PATH_BAD_ALGORITHM = 8,       // unsupported signature algorithm
  PATH_BAD_SIGNATURE = 9,
  PATH_REVOKED = 10,
  PATH_CRL_NOT_FOUND = 11,      // CRL checking asked for and an issuer has none
  PATH_CRL_INVALID = 12,        // the CRL is not current or its signature fails
};

// Deepest path built: the leaf and up to this many issuers above it.
enum { PATH_MAX_DEPTH = 10 };

// Builds a path from a leaf up to a certificate of the store. Without an
// explicit leaf, list[0] is the leaf and the path starts with it; with one,
// the path starts at the leaf's issuer (the leaf, which may be a
// placeholder, is not part of it). Issuers are taken from the list first,
// then from the store; building stops at a store certificate or at a
// self-signed one. When no store certificate is reached the path still holds
// what was found, so validation can report an untrusted top; it is empty
// only when the list is empty or, with an explicit leaf, no issuer exists.
CertificateList x509BuildPath(CertificateStore& store, const CertificateList& list,
                              const X509Certificate* leaf = nullptr);

// Validates a path as x509BuildPath returns it (leaf first). An empty name,
// an empty address (::) and an empty purpose are not checked; the purpose is
// an extended key usage the leaf must carry, as a short name
// ("serverAuth"), long name or dotted OID. With checkCrl every certificate
// below the top needs a current CRL from its issuer. Returns PATH_OK or one
// of the results above; outText (when given) receives a short English reason.
int x509ValidatePath(const CertificateList& path, CertificateStore& store, TimePoint now,
                     const string& name, const IPAddr6& address, const string& purpose, bool checkCrl,
                     string* outText);

// Signature checks with a public key held by OpenSSL.
bool verifySignature(const X509Crl& crl, EVP_PKEY* key);
bool verifySignature(const X509Certificate& cert, EVP_PKEY* key);
inline bool verifySignature(const X509Crl& crl, const PublicKey& key) {
  return verifySignature(crl, key.handle());
}
inline bool verifySignature(const X509Certificate& cert, const PublicKey& key) {
  return verifySignature(cert, key.handle());
}

}  // namespace qcrypt
