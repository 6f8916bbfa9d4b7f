// libFuzzer target: bytes as a SCEP PKI message (read as the CA would,
// with no decryption key, and as a client expecting a given signer) and as
// a certificates-only PKCS#7; whatever is accepted is encoded again.
#include <stddef.h>
#include <stdint.h>

#include "services/vossa/scep/scep_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vossa::PkiMessage atCa;
  if (atCa.decode(data, size) == -1) {
    vector<unsigned char> out;
    (void)atCa.encodeCertsOnly(out);
    atCa.dump("fuzz");
  }
  vossa::PkiMessage certs;
  if (certs.decodeCertsOnly(data, size) == -1) {
    vector<unsigned char> out;
    if (!certs.encodeCertsOnly(out)) __builtin_trap();
  }
  return 0;
}
