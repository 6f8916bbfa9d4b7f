// libFuzzer target for the DTLS client: the fuzzer's datagrams are the
// server's flights (HelloVerifyRequest, fragments in any order, repeats and
// retransmissions). The first byte picks the configuration: the default and
// anonymous suites with the server's chain validated over the fuzz root, or
// the anonymous suites without validation.
#include "services/kestrad/fuzz/handshake_fuzz.h"

namespace {

std::shared_ptr<qtls::TlsConfig> config(int which) {
  static std::shared_ptr<qtls::TlsConfig> confs[2];
  if (!confs[which]) {
    auto c = std::make_shared<qtls::TlsConfig>();
    c->rng = qtls_fuzz::counterRng();
    c->minVersion = qtls::VERSION_DTLS10;
    c->maxVersion = qtls::VERSION_DTLS12;
    qtls::parseCipherList(which ? "AECDH:ADH" : "DEFAULT:AECDH:ADH", c->cipherSuites);
    if (which == 0) {
      c->verifyMode = 1;
      c->trustStore = qtls_fuzz::trustStore(false);
    }
    confs[which] = c;
  }
  return confs[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qtls_fuzz::counterRng()->reset();
  qtls::PeerCheck check;
  check.name = "fuzz.example";
  qtls::TlsClientConnection c(config(data[0] & 1), "fuzz.example", check, [](const uint8_t*, size_t) {},
                              [](const uint8_t*, size_t) {});
  qtls_fuzz::feedDatagrams(c, data + 1, size - 1, nullptr);
  return 0;
}
