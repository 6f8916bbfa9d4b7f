// Test helpers for the record layer: a connection whose handshake hooks only
// record what they get, and a client/server pair keyed from one premaster.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "services/kestrad/include/qtls/tls.h"

namespace qtls_test {

inline std::vector<uint8_t> unhex(const char* h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(h + i, "%2x", &v);
    out.push_back(uint8_t(v));
  }
  return out;
}

inline std::string tohex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class TestConnection : public qtls::TlsConnection {
 public:
  TestConnection(Side side, std::shared_ptr<const qtls::TlsConfig> conf)
      : TlsConnection(side, conf, [this](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); },
                      [this](const uint8_t* p, size_t n) { data.insert(data.end(), p, p + n); }) {}

  bool processHandshake(const uint8_t* msg, size_t n) override {
    messages.push_back(std::vector<uint8_t>(msg, msg + n));
    return handshakeResult;
  }
  void processChangeCipherSpec() override { ++ccsCount; }

  // Splits the captured output into records (TLS headers).
  struct Record {
    uint8_t type;
    uint16_t version;
    std::vector<uint8_t> fragment;
  };
  std::vector<Record> records() const {
    std::vector<Record> r;
    size_t off = 0;
    while (off + 5 <= out.size()) {
      size_t len = (out[off + 3] << 8) | out[off + 4];
      if (off + 5 + len > out.size()) break;
      r.push_back(Record{out[off], uint16_t((out[off + 1] << 8) | out[off + 2]),
                         std::vector<uint8_t>(out.begin() + off + 5, out.begin() + off + 5 + len)});
      off += 5 + len;
    }
    return r;
  }
  void feedVec(const std::vector<uint8_t>& v) { feed(v.data(), v.size()); }

  std::vector<uint8_t> out, data;
  std::vector<std::vector<uint8_t>> messages;
  int ccsCount = 0;
  bool handshakeResult = true;
};

inline std::shared_ptr<qtls::TlsConfig> makeConfig() { return std::make_shared<qtls::TlsConfig>(); }

// One TLS record as bytes.
inline std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t>& body, uint16_t version = 0x0303) {
  // Sized once and filled in place (GCC 12 at -O3 warns, wrongly, about
  // appending to a vector made from a 5-byte list).
  std::vector<uint8_t> r(5 + body.size());
  r[0] = type;
  r[1] = uint8_t(version >> 8);
  r[2] = uint8_t(version);
  r[3] = uint8_t(body.size() >> 8);
  r[4] = uint8_t(body.size());
  std::copy(body.begin(), body.end(), r.begin() + 5);
  return r;
}

// A handshake message with a 4-byte header and a body of n bytes.
inline std::vector<uint8_t> handshakeMessage(uint8_t type, size_t n) {
  std::vector<uint8_t> m = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  m.resize(4 + n, 0x5a);
  return m;
}

// Client and server with the same keys for a suite and version, both
// directions encrypted and the handshake marked done.
struct Pair {
  std::unique_ptr<TestConnection> client, server;
};

inline bool keyConnection(TestConnection& c, uint16_t version, uint16_t suiteId) {
  c.version = version;
  c.suite = qtls::findCipherSuite(suiteId);
  for (int i = 0; i < 32; ++i) {
    c.clientRandom[i] = uint8_t(i);
    c.serverRandom[i] = uint8_t(32 + i);
  }
  if (!c.keys.init(c.isServer(), version, c.suite)) return false;
  uint8_t premaster[48];
  premaster[0] = 3;
  premaster[1] = 3;
  for (int i = 2; i < 48; ++i) premaster[i] = uint8_t(0x40 + i - 2);
  if (!c.deriveKeys(premaster, sizeof(premaster))) return false;
  c.readEncrypted = c.writeEncrypted = c.established = true;
  return true;
}

inline Pair makePair(uint16_t version, uint16_t suiteId) {
  Pair p;
  auto conf = makeConfig();
  p.client.reset(new TestConnection(qtls::TlsConnection::CLIENT, conf));
  p.server.reset(new TestConnection(qtls::TlsConnection::SERVER, conf));
  if (!keyConnection(*p.client, version, suiteId) || !keyConnection(*p.server, version, suiteId)) p.client.reset();
  return p;
}

}  // namespace qtls_test
