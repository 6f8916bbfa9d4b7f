// One import run over files: DER, PKCS#7 (enveloped or signed), PKCS#12
// (opened with the run's passphrase) or PEM text with certificates and a
// private key. Keys go to the certificates they belong to; the counters are
// those of the import reply.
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

  // Imports the file at the real path; `shown` is its name for naming.
  void importFile(const string& path, const string& shown);
  // Directory run: the keys that found no certificate are tried against
  // everything imported; those still without one are counted.
  void finishKeys();
  // Counters 21 to 26, and the trust links of what was imported.
  zl::message reply();

 private:
  void importDer(const vector<unsigned char>& der, const string& shown);
  bool giveKey(EVP_PKEY* key, CertObject* preferred, bool mustMatch);

  CertStore& store_;
  DerImport der_;
  string name_;
  string passphrase_;
  vector<uint32_t> imported_;  // ids
  vector<uint32_t> keyed_;
  vector<EVP_PKEY*> pending_;
  CertObject* last_ = nullptr;
  uint32_t pemFiles_ = 0, files_ = 0, p12Failed_ = 0, keysWithout_ = 0;
};

}  // namespace vossa
