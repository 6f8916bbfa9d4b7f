/*
 * Carries one import run: finds out the format of each file, stores its certificates and hands
 * private keys to matching certificates. One DerImport serves the whole run, so its count numbers
 * the names across files. Keys that no certificate takes wait in pending_ until finishKeys tries
 * them again. reply comes last, as it reads the ids and counters gathered by the earlier calls.
 */
#include "services/vossa/store/file_import.h"

#include <openssl/evp.h>

#include "core/iostream.h"
#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/pkcs7.h"
#include "platform/qcrypt/x509.h"
#include "platform/qmsg/keys.h"
#include "services/vossa/store/cert_store.h"

namespace vossa {

FileImport::FileImport(CertStore& store, const string& name, const string& passphrase)
    : store_(store), der_(store), name_(name), passphrase_(passphrase) {}

FileImport::~FileImport() {
  // Frees the keys still waiting, as after a run for which finishKeys was not called.
  for (EVP_PKEY* k : pending_) EVP_PKEY_free(k);
}

void FileImport::importDer(const vector<unsigned char>& der, const string& shown) {
  CertObject* existing = nullptr;
  CertObject* obj = der_.importCert(der, der_.nextLabel(name_, shown), &existing);
  // A duplicate or unusable certificate leaves lastId_ and the list of imported ids unchanged.
  if (!obj) return;
  lastId_ = obj->id();
  imported_.push_back(obj->id());
}

void FileImport::importParsed(const qcrypt::X509Certificate& cert, const vector<unsigned char>& der,
                              const string& shown) {
  CertObject* existing = nullptr;
  CertObject* obj = der_.importCert(cert, der, der_.nextLabel(name_, shown), &existing);
  if (!obj) return;
  lastId_ = obj->id();
  imported_.push_back(obj->id());
}

bool FileImport::giveKey(EVP_PKEY* key, CertObject* preferred, bool mustMatch) {
  CertObject* obj = der_.giveKey(key, preferred);
  if (!obj) {
    if (!mustMatch) {
      // The caller frees its own reference, so the waiting list needs one of its own.
      EVP_PKEY_up_ref(key);
      pending_.push_back(key);
    }
    return false;
  }
  // Ids are kept and not pointers, because a certificate that becomes a CA is replaced by a new
  // object under the same id.
  keyed_.push_back(obj->id());
  return true;
}

void FileImport::importBytes(const vector<unsigned char>& bytes, const string& shown) {
  if (bytes.empty()) return;
  unsigned before = imported_.size();
  // The binary formats are tried first; what parses as none of them is read as PEM text.
  if (qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(bytes)) {
    cout << "import cert" << endl;
    importParsed(*cert, bytes, shown);
    ++files_;
    return;
  }
  if (qcrypt::RefPtr<qcrypt::PKCS7EnvelopedData> env = qcrypt::PKCS7EnvelopedData::parse(bytes)) {
    cout << "import pkcs7 enveloped" << endl;
    for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : env->certificates()) importParsed(*c, c->serialize(), shown);
    ++files_;
    return;
  }
  if (qcrypt::RefPtr<qcrypt::PKCS7SignedData> sig = qcrypt::PKCS7SignedData::parse(bytes)) {
    cout << "import pkcs7 signed" << endl;
    for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : sig->certificates()) importParsed(*c, c->serialize(), shown);
    ++files_;
    return;
  }
  ++pemFiles_;
  string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  qcrypt::CertificateList certs = qcrypt::readCertChain(text);
  if (!certs.empty()) cout << "import cert pem" << endl;
  for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : certs) importParsed(*c, c->serialize(), shown);
  // PEM text counts as a handled file only if it gave a new certificate or a readable key. A file
  // with nothing but duplicates raises pemFiles_ and not files_, whereas a binary file counts even
  // then.
  bool counted = imported_.size() > before;
  if (EVP_PKEY* key = qcrypt::readPrivateKeyHandle(text, passphrase_)) {
    cout << "import key pem" << endl;
    giveKey(key, nullptr, false);
    EVP_PKEY_free(key);
    counted = true;
  }
  if (counted) ++files_;
}

void FileImport::importOpened(const vector<vector<unsigned char>>& certs, const vector<EVP_PKEY*>& keys,
                              const string& shown) {
  for (const vector<unsigned char>& c : certs) importDer(c, shown);
  // The certificates are stored before this, so the keys can find them; the one imported last is
  // preferred.
  for (EVP_PKEY* k : keys) giveKey(k, store_.object(lastId_), false);
  ++files_;
}

void FileImport::notOpened(const string& shown, const string& why) {
  cout << "pkcs12 " << shown << ": " << why << endl;
  notes_.push_back(shown + ": " + why);
  ++p12Failed_;
}

void FileImport::finishKeys() {
  // The list is copied and emptied first, so that the destructor cannot free the same keys again.
  // With mustMatch set, giveKey adds nothing back to it.
  vector<EVP_PKEY*> keys = pending_;
  pending_.clear();
  for (EVP_PKEY* k : keys) {
    if (!giveKey(k, nullptr, true)) ++keysWithout_;
    EVP_PKEY_free(k);
  }
}

zl::message FileImport::reply() {
  // Trust links wait until the end of the run, when certificates from later files are stored too.
  for (uint32_t id : imported_)
    if (CertObject* obj = store_.object(id)) store_.syncTrust(*obj);
  zl::message r;
  r.set(zl::u32_id(21), uint32_t(imported_.size()));
  r.set(zl::u32_id(22), uint32_t(keyed_.size()));
  r.set(zl::u32_id(23), pemFiles_);
  r.set(zl::u32_id(24), files_);
  r.set(zl::u32_id(25), p12Failed_);
  r.set(zl::u32_id(26), keysWithout_);
  if (!notes_.empty()) r.set(STD_NOTES, notes_);
  return r;
}

}  // namespace vossa
