/*
 * Turns a certificate request into an issued certificate in the store. The request's parameters
 * are copied and restricted, subject and key are checked, and then the object is added, certified,
 * named and written to file. Until the store accepts the object this function owns it; afterwards
 * a failure must go through the store.
 */
#include "services/vossa/scep/scep_issue.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "services/vossa/store/cert_files.h"
#include "services/vossa/certs/cert_maker.h"
#include "services/vossa/certs/key_strength.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_parse.h"

namespace vossa {

CertObject* issueFromRequest(CertStore& store, uint32_t caId, X509_REQ* req, uint32_t days, string& error) {
  CertObject* ca = store.object(caId);
  if (!ca || ca->kind != KIND_CA) {
    error = "no such CA";
    return nullptr;
  }
  CertObject* obj = new CertObject(KIND_ISSUED);
  paramsFromRequest(req, obj->params);
  obj->params.days = days;
  if (obj->params.digest == 0) obj->params.digest = kDigestSha256;
  const uint32_t caBits = kUsageKeyCertSign | kUsageCrlSign;
  if (obj->params.keyUsage & caBits) {
    infoLog() << "SCEP request asked for CA usage, dropped: " << usageText(obj->params.keyUsage & caBits) << endl;
    // Cleared before createCert() runs, while the request's other usage bits remain.
    obj->params.keyUsage &= ~caBits;
  }
  string alt;
  for (const AltName& a : obj->params.altNames) alt += (alt.empty() ? "" : ", ") + a.text();
  infoLog() << "SCEP request subject: " << obj->params.text() << " alt names: " << (alt.empty() ? "none" : alt)
            << endl;
  // Equal subject and issuer names would make the certificate look self-issued.
  if (obj->params.sameSubject(ca->params)) {
    delete obj;
    error = "certificate cannot have same subject as issuer!";
    return nullptr;
  }
  EVP_PKEY* key = requestKey(req);
  error = weakKeyReason(key);
  // An empty reason means the key is accepted.
  if (!error.empty()) {
    delete obj;
    EVP_PKEY_free(key);
    return nullptr;
  }
  obj->caId = caId;
  if (!store.addNew(obj)) {
    delete obj;
    EVP_PKEY_free(key);
    error = "no free id";
    return nullptr;
  }
  zl::message err = createCert(*obj, *ca, key, false);
  EVP_PKEY_free(key);
  if (zl::isError(err)) {
    error = zl::getError(err);
    // The store holds the object by now, so it is removed there and not deleted directly.
    store.remove(obj);
    return nullptr;
  }
  store.nameIfEmpty(*obj, string());
  store.changed(ca);
  writeCertFile(*obj);
  store.changed(obj);
  return obj;
}

}  // namespace vossa
