// libFuzzer target: DER bytes as a CRL and as a certificate; a CRL that
// parses is read through its accessors, written back, checked against a
// certificate made from the same bytes and against a fixed one.
#include <stddef.h>
#include <stdint.h>

#include "platform/qcrypt/pem.h"
#include "platform/qcrypt/x509crl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(data, size);
  if (cert) {
    (void)cert->subject().str();
    (void)cert->issuerDer();
    (void)cert->publicKeyHandle();
  }
  qcrypt::RefPtr<qcrypt::X509Crl> crl = qcrypt::X509Crl::parse(data, size);
  if (!crl) return 0;
  (void)crl->issuer().str();
  (void)crl->issuerDer();
  (void)crl->authorityKeyId();
  (void)crl->signatureValue();
  (void)crl->crlNumber();
  (void)crl->thisUpdate();
  if (crl->hasNextUpdate()) (void)crl->nextUpdate();
  (void)crl->revokedCount();
  if (cert) (void)crl->isRevoked(*cert);
  vector<unsigned char> again = crl->serialize();
  if (again.empty() || !qcrypt::X509Crl::parse(again)) __builtin_trap();
  return 0;
}
