// Trust store: lookups for the path builder, loading from a directory or a
// PEM text, and the validation-result table.
#include "services/kestrad/truststore.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/timepoint.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

using qcrypt::RefPtr;
using qcrypt::X509Certificate;
using qcrypt::X509Crl;

// The sizes are compared first, so memcmp never reads past the shorter vector. Two empty vectors
// are equal without calling it, as their data() may be null.
static bool sameBytes(const vector<unsigned char>& a, const vector<unsigned char>& b) {
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}

// Scans in the order the certificates were added, so among several with one subject and no keyId
// the earliest wins. A null pointer means no match.
RefPtr<X509Certificate> TrustStore::findIssuer(const qcrypt::DistinguishedName& name,
                                               const vector<unsigned char>& keyId) {
  for (const RefPtr<X509Certificate>& c : mCerts) {
    if (!(c->subject() == name)) continue;
    if (!keyId.empty() && !sameBytes(c->subjectKeyId(), keyId)) continue;
    return c;
  }
  return RefPtr<X509Certificate>();
}

RefPtr<X509Crl> TrustStore::findCrl(const X509Certificate& cert) {
  const vector<unsigned char>& akid = cert.authorityKeyId();
  for (const RefPtr<X509Crl>& crl : mCrls) {
    if (!(crl->issuer() == cert.issuer())) continue;
    // Once the certificate names a key id, a CRL with a different or empty one is passed over,
    // even though its issuer matches.
    if (!akid.empty() && !sameBytes(crl->authorityKeyId(), akid)) continue;
    return crl;
  }
  return RefPtr<X509Crl>();
}

void TrustStore::clear() {
  mCerts.clear();
  mCrls.clear();
}

// The store is not cleared first, so a second load adds to the first. True says that the directory
// was opened, not that a certificate was found in it.
bool loadTrustStore(TrustStore& store, const string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    cout << "[ERR] opendir: " << strerror(errno) << endl;
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    string path = dir;
    path += "/";
    path += e->d_name;
    // "." and ".." are directories: neither reader takes them.
    if (RefPtr<X509Certificate> c = qcrypt::readCertFromFile(path)) {
      // A file that reads as a certificate is not tried as a CRL, so it adds one entry to one
      // list.
      store.addCertificate(c);
    } else if (RefPtr<X509Crl> crl = qcrypt::readCrlFromFile(path)) {
      store.addCrl(crl);
    }
  }
  closedir(d);
  return true;
}

// Appends to what the store already holds. CRLs in the text are not looked for.
bool loadTrustStorePem(TrustStore& store, const string& pem) {
  qcrypt::CertificateList list = qcrypt::readCertChain(pem);
  for (const RefPtr<X509Certificate>& c : list) store.addCertificate(c);
  return !list.empty();
}

namespace {
// Code and alert share a row so that the two lookups below cannot drift apart.
struct ResultRow {
  uint32_t code;
  uint8_t alert;
};
// Indexed by the path result 1..12.
const ResultRow kResults[] = {
    {TLS_ERR_EMPTY_CHAIN, ALERT_CERTIFICATE_UNKNOWN},
    {TLS_ERR_HOSTNAME, ALERT_BAD_CERTIFICATE},
    {TLS_ERR_ISSUER_NOT_CA, ALERT_UNSUPPORTED_CERTIFICATE},
    {TLS_ERR_CERT_NOT_YET_VALID, ALERT_CERTIFICATE_EXPIRED},
    {TLS_ERR_CERT_EXPIRED, ALERT_CERTIFICATE_EXPIRED},
    {TLS_ERR_NO_TRUSTED_CA, ALERT_UNKNOWN_CA},
    {TLS_ERR_UNSUPPORTED_CERT_KEY, ALERT_UNSUPPORTED_CERTIFICATE},
    {TLS_ERR_UNSUPPORTED_CERT_ALGO, ALERT_UNSUPPORTED_CERTIFICATE},
    {TLS_ERR_CERT_SIGNATURE, ALERT_BAD_CERTIFICATE},
    {TLS_ERR_REVOKED, ALERT_CERTIFICATE_REVOKED},
    {TLS_ERR_CRL_NOT_FOUND, ALERT_CERTIFICATE_REVOKED},
    {TLS_ERR_CRL_NOT_FOUND, ALERT_CERTIFICATE_REVOKED},
};
}  // namespace

// Result r is row r - 1: 5 reads kResults[4], the expired certificate. The bound 12 must grow with
// the table.
uint32_t validationErrorCode(int r) {
  if (r == 0) return 0;
  if (r < 1 || r > 12) return TLS_ERR_INTERNAL;
  return kResults[r - 1].code;
}

// Success has no row here: 0 gives ALERT_INTERNAL_ERROR, so ask for an alert after a failure.
uint8_t validationAlert(int r) {
  if (r < 1 || r > 12) return ALERT_INTERNAL_ERROR;
  return kResults[r - 1].alert;
}

int validatePeerChain(const TlsConfig& conf, const qcrypt::CertificateList& received, const string& name,
                      const IPAddr6& address, const string& second, string* text) {
  if (received.empty()) {
    if (text) *text = errorCodeText(TLS_ERR_EMPTY_CHAIN);
    return qcrypt::PATH_EMPTY;
  }
  // Without a trust store nothing can be trusted: an empty one says so.
  TrustStore empty;
  // The casts give both arms one type, so the reference binds to the store itself. The empty store
  // lives to the end of the function and outlasts both calls below.
  qcrypt::CertificateStore& store = conf.trustStore ? static_cast<qcrypt::CertificateStore&>(*conf.trustStore)
                                                    : static_cast<qcrypt::CertificateStore&>(empty);
  qcrypt::CertificateList path = qcrypt::x509BuildPath(store, received);
  return qcrypt::x509ValidatePath(path, store, qcrypt::TimePoint::now(), name, address, second, conf.checkCrl, text);
}

void completeChain(TrustStore& store, qcrypt::CertificateList& chain) {
  if (chain.empty()) return;
  qcrypt::CertificateList path = qcrypt::x509BuildPath(store, chain);
  // The chain is replaced only when the builder added something: a lone leaf with one issuer found
  // grows from 1 to 2. A path of equal or shorter length leaves the chain as it was configured.
  if (path.size() > chain.size()) chain = path;
}

}  // namespace qtls
