// The checks a downloaded CRL passes before it replaces the stored one: it
// parses as DER, it verifies (with the source certificate's key when its
// issuer is that certificate's subject, otherwise over a path through the
// trust store), and it is not older than the stored CRL (by CRL number, or
// by thisUpdate when either lacks one).
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509crl.h"
#include "services/kestrad/truststore.h"

namespace vossa {

// The certificate manager's copy of the trust store (/var/cm/hash_sha1),
// loaded on first use and emptied whenever the trust store changes.
class CrlTrustCache {
 public:
  qtls::TrustStore& get();
  void clear() { store_.clear(); }
  bool empty() const { return store_.certificates().empty() && store_.crls().empty(); }

 private:
  qtls::TrustStore store_;
};

struct CrlCheck {
  qcrypt::RefPtr<qcrypt::X509Crl> crl;  // the parsed download (when it parsed)
  bool ok = false;
  string error;  // the log text when not ok
};

// `source`: the certificate whose distribution point named the CRL, or null
// for a user's entry (or when that certificate is gone). `stored`: the DER
// of the CRL now in place (empty when none).
CrlCheck checkDownloadedCrl(const vector<unsigned char>& body, const qcrypt::X509Certificate* source,
                            CrlTrustCache& cache, const vector<unsigned char>& stored);

}  // namespace vossa
