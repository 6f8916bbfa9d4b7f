#include "platform/qcrypt/pkcs7.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/qcrypt/init.h"

namespace qcrypt {

namespace {

// Parses a CMS ContentInfo (PKCS#7 is its subset) of the wanted content type
// and collects its certificates; false when it is something else.
bool parseContent(const vector<unsigned char>& der, int wantNid, CertificateList& out) {
  init();
  if (der.empty()) return false;
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
  bool ok = cms && p == der.data() + der.size() && OBJ_obj2nid(CMS_get0_type(cms)) == wantNid;
  if (ok) {
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      RefPtr<X509Certificate> c = X509Certificate::fromHandle(sk_X509_value(certs, i));
      if (c) out.push_back(c);
    }
    sk_X509_pop_free(certs, X509_free);
  }
  CMS_ContentInfo_free(cms);
  ERR_clear_error();
  return ok;
}

}  // namespace

RefPtr<PKCS7EnvelopedData> PKCS7EnvelopedData::parse(const vector<unsigned char>& der) {
  RefPtr<PKCS7EnvelopedData> env(new PKCS7EnvelopedData);
  if (!parseContent(der, NID_pkcs7_enveloped, env->mCerts)) return RefPtr<PKCS7EnvelopedData>();
  return env;
}

RefPtr<PKCS7SignedData> PKCS7SignedData::parse(const vector<unsigned char>& der) {
  RefPtr<PKCS7SignedData> sd(new PKCS7SignedData);
  if (!parseContent(der, NID_pkcs7_signed, sd->mCerts)) return RefPtr<PKCS7SignedData>();
  return sd;
}

}  // namespace qcrypt
