// libFuzzer target for the client side of the handshake: a client offering
// the default and the anonymous suites takes the fuzzer's records as the
// server's flights (without chain validation, so any parsed certificate
// goes on to the key and signature checks).
#include "services/kestrad/fuzz/handshake_fuzz.h"

namespace {

std::shared_ptr<qtls::TlsConfig> config(int which) {
  static std::shared_ptr<qtls::TlsConfig> confs[2];
  if (!confs[which]) {
    auto c = std::make_shared<qtls::TlsConfig>();
    qtls::parseCipherList(which ? "AECDH:ADH" : "DEFAULT:AECDH:ADH", c->cipherSuites);
    if (which == 1) c->maxVersion = 0x0301;
    confs[which] = c;
  }
  return confs[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qtls_fuzz::parseAll(data + 1, size - 1);
  qtls::TlsClientConnection c(config(data[0] & 1), "fuzz.example", qtls::PeerCheck(), [](const uint8_t*, size_t) {},
                              [](const uint8_t*, size_t) {});
  qtls_fuzz::feedRecords(c, data + 1, size - 1);
  return 0;
}
