// libFuzzer target: PEM text as a certificate file, a chain, a CRL and a
// private key (plain or encrypted, with a fixed passphrase). Every
// certificate found is read through its accessors and written back.
#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "platform/qcrypt/pem.h"

namespace {

void readAll(const qcrypt::X509Certificate& c) {
  (void)c.subject().str();
  (void)c.issuer().str();
  (void)c.publicKeyInfo();
  (void)c.isCA();
  (void)c.keyUsageReport();
  if (c.serialize().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vector<unsigned char> bytes;
  bytes.insert(bytes.end(), data, data + size);
  string text(reinterpret_cast<const char*>(data), unsigned(size));
  if (qcrypt::RefPtr<qcrypt::X509Certificate> c = qcrypt::readCert(bytes)) readAll(*c);
  for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : qcrypt::readCertChain(text)) readAll(*c);
  if (qcrypt::RefPtr<qcrypt::X509Crl> crl = qcrypt::readCrl(bytes)) {
    (void)crl->issuer().str();
    (void)crl->revokedCount();
    if (crl->serialize().empty()) __builtin_trap();
  }
  if (EVP_PKEY* k = qcrypt::readPrivateKeyHandle(text, string("fuzz"))) EVP_PKEY_free(k);
  return 0;
}
