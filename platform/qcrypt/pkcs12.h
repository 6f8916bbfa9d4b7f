// PKCS#12 (PFX) files: parsed first, then opened with a passphrase, which
// checks the integrity MAC and decrypts the bags. Both OpenSSL 3's default
// form (PBES2 with AES-256, HMAC-SHA256 MAC) and the legacy one (RC2-40 and
// 3DES bags, SHA-1 MAC) open.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "core/string.h"
#include <memory>

#include "core/vector.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/x509.h"

namespace qcrypt {

class PKCS12PFX : public RefCounted {
 public:
  // DER of a PFX, or none.
  static RefPtr<PKCS12PFX> parse(const vector<unsigned char>& der);

  // Verifies the MAC (when present) and reads every bag; false on a wrong
  // passphrase, a damaged file or an iteration count above
  // kMaxPbeIterations (checked before any key derivation runs), leaving the
  // lists empty. `why`, when given, gets the reason.
  bool decrypt(const string& passphrase, string* why = nullptr);

  // Certificates of the certificate bags, in file order.
  const CertificateList& certificates() const { return mCerts; }
  // Keys of the key bags, in file order; owned by this object.
  const vector<EVP_PKEY*>& privateKeyHandles() const { return mKeys; }
  // The keys as library keys (each call makes new objects); keys of types
  // the library does not handle are left out.
  vector<std::unique_ptr<PrivateKey>> privateKeys() const {
    vector<std::unique_ptr<PrivateKey>> out;
    for (EVP_PKEY* k : mKeys) {
      if (EVP_PKEY_up_ref(k) != 1) continue;
      std::unique_ptr<PrivateKey> key = privateKeyFromHandle(k);
      if (key) out.push_back(std::move(key));
    }
    return out;
  }

  PKCS12* handle() const { return mP12; }

 private:
  explicit PKCS12PFX(PKCS12* p12) : mP12(p12) {}
  ~PKCS12PFX() override;
  void clear();
  bool open(const string& passphrase, string& why);
  bool readBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* pass, int passLen, int depth, string& why);

  PKCS12* mP12;
  CertificateList mCerts;
  vector<EVP_PKEY*> mKeys;
};

}  // namespace qcrypt
