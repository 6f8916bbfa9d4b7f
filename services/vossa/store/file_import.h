// One import run over files: DER, PKCS#7 (enveloped or signed), PKCS#12
// (opened by the worker with the run's passphrase, see import_jobs.h) or PEM
// text with certificates and a private key. Keys go to the certificates they
// belong to; the counters are those of the import reply.
#pragma once

#include <openssl/types.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/vossa/store/der_import.h"

namespace vossa {

class CertStore;
class CertObject;

class FileImport {
 public:
  FileImport(CertStore& store, const string& name, const string& passphrase);
  ~FileImport();

  // Imports a file's bytes; `shown` is its name for naming. A PKCS#12 file
  // is not handled here: the caller has it opened off the loop and gives
  // the result to importOpened or notOpened.
  void importBytes(const vector<unsigned char>& bytes, const string& shown);
  // The certificates (DER) and private keys of an opened PKCS#12 file.
  void importOpened(const vector<vector<unsigned char>>& certs, const vector<EVP_PKEY*>& keys, const string& shown);
  // A PKCS#12 file that could not be opened, and why.
  void notOpened(const string& shown, const string& why);
  // Directory run: the keys that found no certificate are tried against
  // everything imported; those still without one are counted.
  void finishKeys();
  // Counters 21 to 26 (and in STD_NOTES why PKCS#12 files were not
  // opened), and the trust links of what was imported.
  zl::message reply();

 private:
  void importDer(const vector<unsigned char>& der, const string& shown);
  void importParsed(const qcrypt::X509Certificate& cert, const vector<unsigned char>& der, const string& shown);
  bool giveKey(EVP_PKEY* key, CertObject* preferred, bool mustMatch);

  CertStore& store_;
  DerImport der_;
  string name_;
  string passphrase_;
  vector<uint32_t> imported_;  // ids
  vector<uint32_t> keyed_;
  vector<EVP_PKEY*> pending_;
  vector<string> notes_;
  uint32_t lastId_ = 0xffffffffu;  // the certificate imported last
  uint32_t pemFiles_ = 0, files_ = 0, p12Failed_ = 0, keysWithout_ = 0;
};

}  // namespace vossa
