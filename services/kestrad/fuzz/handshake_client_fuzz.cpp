// libFuzzer target for the client side of the handshake: a client takes the
// fuzzer's records as the server's flights. The first byte picks the
// configuration: the default and anonymous suites with the server's chain
// validated over the fuzz root (with or without the CRL check), the
// anonymous suites up to TLS 1.0, or the default suites without validation
// (any parsed certificate goes on to the key and signature checks).
#include "services/kestrad/fuzz/handshake_fuzz.h"

namespace {

std::shared_ptr<qtls::TlsConfig> config(int which) {
  static std::shared_ptr<qtls::TlsConfig> confs[4];
  if (!confs[which]) {
    auto c = std::make_shared<qtls::TlsConfig>();
    c->rng = qtls_fuzz::counterRng();
    qtls::parseCipherList(which == 1 ? "AECDH:ADH" : "DEFAULT:AECDH:ADH", c->cipherSuites);
    if (which == 1) c->maxVersion = 0x0301;
    if (which == 0 || which == 2) {
      c->verifyMode = 1;
      c->checkCrl = which == 2;
      c->trustStore = qtls_fuzz::trustStore(which == 2);
    }
    confs[which] = c;
  }
  return confs[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qtls_fuzz::counterRng()->reset();
  qtls_fuzz::parseAll(data + 1, size - 1);
  qtls::PeerCheck check;
  check.name = "fuzz.example";
  qtls::TlsClientConnection c(config(data[0] & 3), "fuzz.example", check, [](const uint8_t*, size_t) {},
                              [](const uint8_t*, size_t) {});
  qtls_fuzz::feedRecords(c, data + 1, size - 1);
  return 0;
}
