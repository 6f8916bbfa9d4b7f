// The trust store that peer validation queries: the certificates and CRLs of
// one directory (the certificate manager's hash-named links) or of a PEM
// text, and the mapping of validation results to alerts and error codes.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/certstore.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509crl.h"

namespace qtls {

struct TlsConfig;

class TrustStore : public qcrypt::CertificateStore {
 public:
  // The first certificate with that subject (and subject key id, when one
  // is given).
  qcrypt::RefPtr<qcrypt::X509Certificate> findIssuer(const qcrypt::DistinguishedName& name,
                                                     const vector<unsigned char>& keyId) override;
  // The first CRL from the certificate's issuer (and with its authority key
  // id, when the certificate carries one).
  qcrypt::RefPtr<qcrypt::X509Crl> findCrl(const qcrypt::X509Certificate& cert) override;

  void addCertificate(const qcrypt::RefPtr<qcrypt::X509Certificate>& c) { mCerts.push_back(c); }
  void addCrl(const qcrypt::RefPtr<qcrypt::X509Crl>& c) { mCrls.push_back(c); }
  void clear();

  const qcrypt::CertificateList& certificates() const { return mCerts; }
  const vector<qcrypt::RefPtr<qcrypt::X509Crl>>& crls() const { return mCrls; }

 private:
  qcrypt::CertificateList mCerts;
  vector<qcrypt::RefPtr<qcrypt::X509Crl>> mCrls;
};

// Appends every certificate and CRL file of the directory, in the order the
// directory lists them; other files are skipped. False (store unchanged)
// when the directory cannot be opened.
bool loadTrustStore(TrustStore& store, const string& dir);

// Every certificate of a PEM text; false when it holds none.
bool loadTrustStorePem(TrustStore& store, const string& pem);

// A validation result (qcrypt::PathResult) as the engine's error code and
// the alert it sends; code 0 for success.
uint32_t validationErrorCode(int pathResult);
uint8_t validationAlert(int pathResult);

// Builds the path from the received chain (leaf first) over the
// configuration's trust store and validates it. Returns 0 or a path result;
// *text gets the validator's reason.
int validatePeerChain(const TlsConfig& conf, const qcrypt::CertificateList& received, const string& name,
                      const IPAddr6& address, const string& second, string* text);

// Completes an own chain (leaf first) with the issuers found in the store,
// up to and excluding a self-signed root.
void completeChain(TrustStore& store, qcrypt::CertificateList& chain);

}  // namespace qtls
