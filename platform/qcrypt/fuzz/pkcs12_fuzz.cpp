// libFuzzer target: DER bytes as a PKCS#12 file opened with a fixed
// passphrase and with an empty one, and as PKCS#7 signed and enveloped data.
#include <stddef.h>
#include <stdint.h>

#include "platform/qcrypt/pkcs12.h"
#include "platform/qcrypt/pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vector<unsigned char> der;
  der.insert(der.end(), data, data + size);
  if (qcrypt::RefPtr<qcrypt::PKCS12PFX> p = qcrypt::PKCS12PFX::parse(der)) {
    for (const char* pass : {"fuzz", ""}) {
      if (!p->decrypt(string(pass))) {
        if (!p->certificates().empty() || !p->privateKeyHandles().empty()) __builtin_trap();
        continue;
      }
      for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : p->certificates()) (void)c->subject().str();
      (void)p->privateKeys();
    }
  }
  if (qcrypt::RefPtr<qcrypt::PKCS7SignedData> s = qcrypt::PKCS7SignedData::parse(der)) (void)s->certificates();
  if (qcrypt::RefPtr<qcrypt::PKCS7EnvelopedData> e = qcrypt::PKCS7EnvelopedData::parse(der)) (void)e->certificates();
  return 0;
}
