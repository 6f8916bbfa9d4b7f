/*
 * Decides whether a downloaded CRL may replace the stored one, by parsing it, proving its
 * signature and comparing its age. The source certificate's key is tried first; the trust store is
 * loaded and searched only when that does not settle it. Each refusal returns early with a text in
 * error, and ok becomes true only at the end.
 */
#include "services/vossa/crl/crl_verify.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/iostream.h"
#include "platform/qcrypt/certstore.h"
#include "platform/qcrypt/timepoint.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"
#include "services/vossa/certs/cert_util.h"

namespace vossa {

using qcrypt::RefPtr;
using qcrypt::X509Certificate;
using qcrypt::X509Crl;

qtls::TrustStore& CrlTrustCache::get() {
  // Emptiness is the reload mark: clear() makes the next call read the directory, and a directory
  // that yields no certificates or CRLs is read on each call.
  if (empty()) {
    cout << "loading trust store" << endl;
    qtls::loadTrustStore(store_, zl::rootPath("/var/cm/hash_sha1"));
  }
  return store_;
}

namespace {

bool hasCrlNumber(const X509Crl& crl) {
  return X509_CRL_get_ext_by_NID(crl.handle(), NID_crl_number, -1) >= 0;
}

// Through the trust store: a path from the CRL's issuer to a trusted
// certificate, and the CRL's signature by the first certificate of it.
bool verifyOverTrustStore(const X509Crl& crl, CrlTrustCache& cache) {
  qtls::TrustStore& store = cache.get();
  // A CRL is no certificate and cannot start a path, so a placeholder with its issuer name and key
  // id takes the leaf's place.
  RefPtr<X509Certificate> placeholder = X509Certificate::placeholder(crl.issuer(), crl.authorityKeyId());
  if (!placeholder) return false;
  qcrypt::CertificateList path = qcrypt::x509BuildPath(store, qcrypt::CertificateList(), placeholder.get());
  if (path.empty()) {
    cout << "crl trust chain: not found" << endl;
    return false;
  }
  string text;
  int code = qcrypt::x509ValidatePath(path, store, qcrypt::TimePoint::now(), string(), IPAddr6(), string(), false,
                                      &text);
  if (code != qcrypt::PATH_OK) {
    cout << "crl trust chain: invalid: " << code << " " << text << endl;
    return false;
  }
  // The path was looked up from the names in the CRL, which prove nothing by themselves; this
  // check ties the list to the issuer's key.
  if (!qcrypt::verifySignature(crl, path[0]->publicKeyHandle())) {
    cout << "crl verify failed: " << qcrypt::PATH_BAD_SIGNATURE << endl;
    return false;
  }
  return true;
}

}  // namespace

CrlCheck checkDownloadedCrl(const vector<unsigned char>& body, const X509Certificate* source, CrlTrustCache& cache,
                            const vector<unsigned char>& stored) {
  CrlCheck r;
  r.crl = X509Crl::parse(body);
  if (!r.crl) {
    r.error = "crl update: unable to parse data";
    return r;
  }
  const X509Crl& crl = *r.crl;
  bool verified = false;
  if (source) {
    // A certificate's distribution point must give that certificate's own
    // CRL: another issuer's list would be linked under the wrong name.
    if (crl.issuer() != source->subject()) {
      r.error = "crl update: issuer " + name2str(X509_CRL_get_issuer(crl.handle())) + " is not " +
                name2str(X509_get_subject_name(source->handle()));
      return r;
    }
    // A failure here is not final: a CA that changed its key under the same name can still verify
    // through the trust store.
    verified = qcrypt::verifySignature(crl, source->publicKeyHandle());
  }
  if (!verified) verified = verifyOverTrustStore(crl, cache);
  if (!verified) {
    r.error = "crl update: unable to verify CRL signature, issued by " + name2str(X509_CRL_get_issuer(crl.handle()));
    return r;
  }
  // A stored copy that does not parse counts as none, so a damaged file cannot block its
  // replacement.
  if (RefPtr<X509Crl> old = stored.empty() ? RefPtr<X509Crl>() : X509Crl::parse(stored)) {
    // A replayed older list would bring back revoked certificates.
    if (hasCrlNumber(crl) && hasCrlNumber(*old)) {
      // With 41 stored, 40 is refused and 41 passes, so fetching the same list again is no error.
      if (crl.crlNumber() < old->crlNumber()) {
        r.error = zl::str("crl update: CRL number %llu is older than the stored %llu",
                          (unsigned long long)crl.crlNumber(), (unsigned long long)old->crlNumber());
        return r;
      }
    } else if (crl.thisUpdate() < old->thisUpdate()) {
      r.error = "crl update: CRL is older than the stored one";
      return r;
    }
  }
  r.ok = true;
  return r;
}

}  // namespace vossa
