// libFuzzer target for the DTLS server: anonymous ECDH and DH suites (no key
// on disk needed), the fuzzer's datagrams as the client's flights. A
// ClientHello that carries a cookie of the right size gets the valid one
// for its random and the peer address, so the handshake behind the
// HelloVerifyRequest is reached. The first byte picks DTLS 1.0-1.2 or 1.2
// only.
#include "services/kestrad/fuzz/handshake_fuzz.h"

namespace {

std::shared_ptr<qtls::TlsConfig> config(int which) {
  static std::shared_ptr<qtls::TlsConfig> confs[2];
  if (!confs[which]) {
    auto c = std::make_shared<qtls::TlsConfig>();
    c->rng = qtls_fuzz::counterRng();
    c->minVersion = which ? qtls::VERSION_DTLS12 : qtls::VERSION_DTLS10;
    c->maxVersion = qtls::VERSION_DTLS12;
    qtls::parseCipherList("AECDH:ADH", c->cipherSuites);
    qtls::fixedDhGroup(c->dhPrime, c->dhGenerator);
    confs[which] = c;
  }
  return confs[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qtls_fuzz::counterRng()->reset();
  qtls::PeerCheck check;
  check.address.fromStr("192.0.2.7", 9);
  qtls::TlsServerConnection s(config(data[0] & 1), check, [](const uint8_t*, size_t) {},
                              [](const uint8_t*, size_t) {});
  qtls_fuzz::feedDatagrams(s, data + 1, size - 1, &check.address);
  return 0;
}
