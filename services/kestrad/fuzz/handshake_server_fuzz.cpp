// libFuzzer target for the server side of the handshake: a server without
// certificate (anonymous ECDH and DH suites, which need no key on disk)
// takes the fuzzer's records as the client's flights, and every codec
// parser reads the whole input. The first byte picks the version range.
#include "services/kestrad/fuzz/handshake_fuzz.h"

namespace {

std::shared_ptr<qtls::TlsConfig> config(int which) {
  static std::shared_ptr<qtls::TlsConfig> confs[2];
  if (!confs[which]) {
    auto c = std::make_shared<qtls::TlsConfig>();
    c->rng = qtls_fuzz::counterRng();
    qtls::parseCipherList("AECDH:ADH", c->cipherSuites);
    qtls::fixedDhGroup(c->dhPrime, c->dhGenerator);
    if (which == 1) c->minVersion = c->maxVersion = 0x0303;
    confs[which] = c;
  }
  return confs[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qtls_fuzz::counterRng()->reset();
  qtls_fuzz::parseAll(data + 1, size - 1);
  qtls::TlsServerConnection s(config(data[0] & 1), qtls::PeerCheck(), [](const uint8_t*, size_t) {},
                              [](const uint8_t*, size_t) {});
  qtls_fuzz::feedRecords(s, data + 1, size - 1);
  return 0;
}
