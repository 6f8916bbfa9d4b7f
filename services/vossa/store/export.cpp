/*
 * Writes a stored certificate, and its private key when a passphrase is given, to user files as
 * PEM or PKCS#12. exportCertificate checks the request and settles the base name, then hands over
 * to one of the two writers. Both decrypt the stored key just for the export and leave it out for
 * a CA whose key is on a card.
 */
#include "services/vossa/store/export.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qcrypt/pem.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/dirs.h"
#include "services/vossa/store/key_at_rest.h"
#include "services/vossa/logs.h"

namespace vossa {

namespace {

// The caller owns the result; it is null for empty or unparsable DER. The parser moves the pointer
// it is given, hence the local p.
X509* x509Of(const vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  return der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
}

// The key as traditional PEM encrypted with AES-256-CBC under the passphrase.
string encryptedKeyPem(EVP_PKEY* key, const string& passphrase) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Stays empty on every failure, which the caller takes as the error sign.
  string out;
  if (bio && PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(),
                                                  reinterpret_cast<const unsigned char*>(passphrase.data()),
                                                  int(passphrase.size()), nullptr, nullptr) == 1) {
    char* data = nullptr;
    // The data pointer leads into the BIO's own buffer, so the text must be copied before the BIO
    // is freed.
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, unsigned(n));
  }
  BIO_free(bio);
  return out;
}

zl::message exportPem(const CertObject& obj, const string& passphrase, const string& base) {
  string crt = lookupUserFile(base + ".crt");
  // The certificate is written before the key is looked at, so it remains in place when a later
  // step reports an error.
  if (crt.empty() || !zl::writeFile(crt, qcrypt::encodePemType(obj.params.certDer, "CERTIFICATE")))
    return zl::failedMsg("");
  // Having no key to write is a success: the certificate alone was exported.
  if ((obj.kind == KIND_CA && obj.keyOnCard) || !obj.hasKey() || passphrase.empty()) return zl::message();
  EVP_PKEY* key = decryptKey(obj.id(), obj.params.keyType, obj.params.keyAtRest);
  if (!key) return zl::errorMsg(ERR_DENIED, "only certificate exported!");
  string pem = encryptedKeyPem(key, passphrase);
  EVP_PKEY_free(key);
  string path = lookupUserFile(base + ".key");
  if (path.empty() || pem.empty() || !writePrivateFile(path, pem.data(), pem.size()))
    return zl::errorMsg(ERR_FAILED, "unable to open key output file");
  infoLog() << "exported " << obj.label << " certificate with key: " << obj.params.text() << endl;
  return zl::message();
}

zl::message exportPkcs12(const CertStore& store, const CertObject& obj, const string& passphrase, const string& base) {
  EVP_PKEY* key = nullptr;
  // Otherwise the key stays null and the PKCS#12 file holds certificates only.
  if (!passphrase.empty() && !(obj.kind == KIND_CA && obj.keyOnCard) && obj.hasKey()) {
    key = decryptKey(obj.id(), obj.params.keyType, obj.params.keyAtRest);
    if (!key) return zl::errorMsg(ERR_DENIED, "only certificate exported!");
  }
  X509* cert = x509Of(obj.params.certDer);
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The chain gets at most one certificate, the direct issuer; the issuer's own issuer is not
  // followed.
  if (obj.caId != kNone)
    if (const CertObject* ca = store.object(obj.caId))
      if (X509* c = x509Of(ca->params.certDer)) sk_X509_push(chain, c);
  // The key bag gets the library's default protection (PBES2 with
  // AES-256), the certificate bags pbeWithSHA1And3-KeyTripleDES-CBC.
  PKCS12* p12 = cert ? PKCS12_create(passphrase.c_str(), obj.label.c_str(), key, cert, chain, 0,
                                     NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 0, 0)
                     : nullptr;
  // PKCS12_create keeps none of its inputs, so all are freed here whether it worked or not. The
  // free functions accept null.
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  if (!p12) {
    qcrypt::printErrors(cerr, "pkcs12 create");
    return zl::failedMsg("PKCS12 create failed");
  }
  unsigned char* der = nullptr;
  // With a null der pointer the encoder allocates the buffer itself, so it is released with
  // OPENSSL_free.
  int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  string path = lookupUserFile(base + ".p12");
  bool ok = n > 0 && !path.empty() && writePrivateFile(path, der, unsigned(n));
  OPENSSL_free(der);
  if (!ok) return zl::failedMsg("Unable to open output file");
  return zl::message();
}

}  // namespace

zl::message exportCertificate(const CertStore& store, const zl::message& req) {
  cerr << "export" << endl;
  const CertObject* obj = store.object(req.get(STD_ID, kNone));
  if (!obj) return zl::errorMsg(ERR_NOTFOUND, "");
  if (obj->isTemplate()) return zl::failedMsg("Templates are not exportable!");
  string passphrase = req.get(zl::string_id(16), string());
  // An empty passphrase is legal and means no key is exported; lengths 1 to 7 are refused and 8 is
  // the first accepted.
  if (!passphrase.empty() && passphrase.size() < 8)
    return zl::errorMsg(ERR_FAILED, "If used, passphrase must be at least 8 chars long!");
  string base = req.get(STD_NAME, string());
  if (base.empty()) base = "cert_export_" + obj->label;
  // This flag selects PKCS#12; a request without it gets PEM.
  if (req.get(zl::bool_id(0), false)) return exportPkcs12(store, *obj, passphrase, base);
  return exportPem(*obj, passphrase, base);
}

}  // namespace vossa
