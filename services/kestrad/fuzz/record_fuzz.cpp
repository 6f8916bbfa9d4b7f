// libFuzzer target for received-record processing. The first input byte
// picks the suite, the version and whether the connection is already keyed
// and established; the rest is fed to the connection as received bytes, in
// runs whose lengths come from the input too (in turn copied in and read
// into the connection's buffer), so that partial records,
// record limits, decryption, alerts and handshake assembly are all reached.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "services/kestrad/include/qtls/tls.h"

namespace {

class FuzzConnection : public qtls::TlsConnection {
 public:
  explicit FuzzConnection(std::shared_ptr<const qtls::TlsConfig> c)
      : TlsConnection(SERVER, c, [](const uint8_t*, size_t) {}, [](const uint8_t*, size_t) {}) {}
  bool processHandshake(const uint8_t* msg, size_t n) override { return n != 5; }
  void processChangeCipherSpec() override { readEncrypted = keyed; }
  bool keyed = false;
};

std::shared_ptr<qtls::TlsConfig> config() {
  static std::shared_ptr<qtls::TlsConfig> c = std::make_shared<qtls::TlsConfig>();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t count;
  const qtls::CipherSuite* table = qtls::cipherSuiteTable(&count);
  const uint8_t sel = data[0];
  const qtls::CipherSuite& suite = table[(sel & 0x1f) % count];
  static const uint16_t versions[] = {0x0301, 0x0302, 0x0303, 0x0303};
  uint16_t version = versions[(sel >> 5) & 3];
  if (suite.mode == qtls::MODE_GCM || suite.mac != qtls::MAC_SHA1) version = 0x0303;
  const bool keyed = sel & 0x80;

  FuzzConnection c(config());
  c.keyed = keyed;
  if (keyed) {
    c.version = version;
    c.suite = suite;
    for (int i = 0; i < 32; ++i) {
      c.clientRandom[i] = uint8_t(i);
      c.serverRandom[i] = uint8_t(i + 32);
    }
    uint8_t premaster[48] = {3, 3};
    if (!c.keys.init(true, version, suite) || !c.deriveKeys(premaster, sizeof(premaster))) return 0;
    c.readEncrypted = c.writeEncrypted = c.established = true;
  }
  size_t off = 1;
  // Runs alternate between the copying feed and a read into the
  // connection's own buffer.
  bool intoRoom = false;
  while (off < size && !c.closed) {
    size_t run = size - off;
    // A byte below 0x10 at a run start sets the run length.
    if (data[off] < 0x10 && run > 1) {
      run = 1 + (size_t(data[off]) << 6);
      ++off;
      if (run > size - off) run = size - off;
    }
    if (intoRoom) {
      memcpy(c.inputRoom(run), data + off, run);
      c.feedRoom(run);
    } else {
      c.feed(data + off, run);
    }
    intoRoom = !intoRoom;
    off += run;
  }
  return 0;
}
