// Import of one DER certificate (and a private key for it) into the store.
#pragma once

#include <openssl/types.h>

#include "core/string.h"
#include "core/vector.h"

namespace qcrypt {
class X509Certificate;
}

namespace vossa {

class CertStore;
class CertObject;

class DerImport {
 public:
  explicit DerImport(CertStore& store) : store_(store) {}

  // The stored certificate for the DER: a new object, or one updated in
  // place (same subject key identifier and the same public key). Null when
  // the DER is already stored (`existing` then names it) or is no usable
  // certificate.
  // A new object is named `label` (or after its subject when empty).
  CertObject* importCert(const vector<unsigned char>& der, const string& label, CertObject** existing);
  // The same for a certificate already parsed (`der` its encoding).
  CertObject* importCert(const qcrypt::X509Certificate& cert, const vector<unsigned char>& der, const string& label,
                         CertObject** existing);
  // The name of the next new certificate: the given name, with "_" and the
  // count imported so far when that is not 0; without one, the file's name
  // after its last "/" with "_" and the count.
  string nextLabel(const string& given, const string& file) const;
  // Gives the key to `preferred` when it matches, else to the first
  // certificate without key that matches. Null when none takes it. A
  // certificate with keyCertSign becomes a CA (a new object, same id).
  CertObject* giveKey(EVP_PKEY* key, CertObject* preferred);

  unsigned imported() const { return imported_; }

 private:
  CertStore& store_;
  unsigned imported_ = 0;
};

}  // namespace vossa
