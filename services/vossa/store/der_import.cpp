/*
 * Turns one DER certificate into a stored object and gives private keys to stored certificates. A
 * certificate is looked up by fingerprint and then by subject key identifier, so it ends as a
 * duplicate, an update in place or a new object. The count of successful imports feeds the next
 * label, so a caller asks for the label before it imports.
 */
#include "services/vossa/store/der_import.h"

#include <openssl/evp.h>

#include "core/iostream.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "services/vossa/crl/ca_crl.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/certs/cert_parse.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/store/key_at_rest.h"

namespace vossa {

namespace {

// A stored certificate that no longer parses, or a missing key handle on either side, counts as a
// different key; the import then adds a new object and leaves the stored one alone.
bool samePublicKey(const CertObject& obj, const qcrypt::X509Certificate& cert) {
  qcrypt::RefPtr<qcrypt::X509Certificate> old = qcrypt::X509Certificate::parse(obj.params.certDer);
  EVP_PKEY* a = old ? old->publicKeyHandle() : nullptr;
  EVP_PKEY* b = cert.publicKeyHandle();
  return a && b && EVP_PKEY_eq(a, b) == 1;
}

}  // namespace

string DerImport::nextLabel(const string& given, const string& file) const {
  if (!given.empty()) return imported_ ? given + zl::str("_%u", imported_) : given;
  if (file.empty()) return string();
  // Without a slash the search gives -1 and the copy starts at 0, so the whole name is kept. On
  // the first import "a/b.crt" becomes "b.crt_0".
  int slash = string_view(file).rfind('/');
  return string(file, unsigned(slash + 1)) + zl::str("_%u", imported_);
}

CertObject* DerImport::importCert(const vector<unsigned char>& der, const string& label, CertObject** existing) {
  *existing = store_.byFingerprint(fingerprintOf(der));
  if (*existing) return nullptr;
  qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(der);
  if (!cert) return nullptr;
  return importCert(*cert, der, label, existing);
}

CertObject* DerImport::importCert(const qcrypt::X509Certificate& cert, const vector<unsigned char>& der,
                                  const string& label, CertObject** existing) {
  *existing = store_.byFingerprint(fingerprintOf(der));
  if (*existing) return nullptr;
  CertParams params;
  paramsFromCertificate(cert, params);
  // Neither a key size nor a curve means a key the store cannot use; this is refused before any
  // stored object is touched.
  if (params.keySize == 0 && params.curve == 0) return nullptr;
  // A renewed certificate (same identifier and key) replaces the stored one;
  // another key under the same identifier is another certificate.
  CertObject* obj = store_.bySubjectKeyId(params.skid, KIND_CERT);
  if (obj && !samePublicKey(*obj, cert)) obj = nullptr;
  if (obj) {
    // The assignment below replaces the whole parameter set, so the encrypted key is carried over
    // first. It still decrypts because the object keeps its id, which goes into the encryption.
    params.keyAtRest = obj->params.keyAtRest;
    obj->params = params;
    writeCertFile(*obj);
    store_.changed(obj);
  } else {
    obj = new CertObject(KIND_CERT);
    obj->params = params;
    if (!store_.addNew(obj)) {
      delete obj;
      return nullptr;
    }
    store_.nameIfEmpty(*obj, label);
    if (!writeCertFile(*obj)) {
      cout << "certificate import failed" << endl;
      // By now the store holds the object, so it is taken out through the store; after a failed
      // add it is deleted directly.
      store_.remove(obj);
      return nullptr;
    }
    store_.changed(obj);
  }
  // Updates in place count as well as new objects; duplicates and failures do not.
  ++imported_;
  return obj;
}

CertObject* DerImport::giveKey(EVP_PKEY* key, CertObject* preferred) {
  CertObject* obj = store_.byKey(key, preferred);
  if (!obj || obj->hasKey()) return nullptr;
  int id = EVP_PKEY_get_base_id(key);
  obj->params.keyType = id == EVP_PKEY_RSA ? KEY_RSA : id == EVP_PKEY_EC ? KEY_EC : KEY_NONE;
  if (!encryptKey(obj->id(), key, obj->params.keyAtRest)) return nullptr;
  if (obj->kind == KIND_CERT && (obj->params.keyUsage & kUsageKeyCertSign)) {
    cout << "ca imported" << endl;
    CertObject* ca = new CertObject(KIND_CA);
    // The id is read before the old object leaves the store. The CA must take the same id, since
    // the key just encrypted opens only under it.
    unsigned oid = obj->id();
    CertObject copy(*obj);
    copy.kind = KIND_CA;
    *ca = copy;
    store_.remove(obj);
    if (!store_.addWithId(ca, oid)) {
      delete ca;
      return nullptr;
    }
    obj = ca;
    zl::message crl = rebuildCaCrl(store_, *ca);
    // A CRL that cannot be built is only printed; the CA keeps its key.
    if (zl::isError(crl)) cout << "CRL: " << zl::getError(crl) << endl;
  }
  store_.changed(obj);
  return obj;
}

}  // namespace vossa
