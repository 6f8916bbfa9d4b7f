// Shared part of the handshake fuzz targets. TLS: the input is a run of
// records, each written as type (1 byte), length (2 bytes) and payload, so
// that the fuzzer reaches the handshake parsers instead of the record
// framing. DTLS: the input is a run of datagrams, each a 2-byte length and
// the bytes. The whole input also goes straight to every message parser of
// the codec. Connections draw from a counter instead of the random source,
// so every run of an input takes the same path.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/qcrypt/pem.h"
#include "services/kestrad/dtls.h"
#include "services/kestrad/fuzz/fuzz_ca.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"
#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/truststore.h"

namespace qtls_fuzz {

class CounterRng : public qcrypt::Rng {
 public:
  bool fill(void* out, size_t n) override {
    uint8_t* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(++count_ * 0x9d);
    return true;
  }
  void reset() { count_ = 0; }

 private:
  uint32_t count_ = 0;
};

// The configurations' source; reset at the start of every input.
inline CounterRng* counterRng() {
  static CounterRng* r = new CounterRng;
  return r;
}

// The fuzz root certificate, and its CRL when `withCrl`.
inline std::shared_ptr<qtls::TrustStore> trustStore(bool withCrl) {
  std::shared_ptr<qtls::TrustStore> st(new qtls::TrustStore);
  if (!qtls::loadTrustStorePem(*st, string(kRootPem))) __builtin_trap();
  if (withCrl) {
    string crl(kRootCrlPem);
    vector<unsigned char> bytes;
    bytes.insert(bytes.end(), crl.data(), crl.data() + crl.size());
    qcrypt::RefPtr<qcrypt::X509Crl> c = qcrypt::readCrl(bytes);
    if (!c) __builtin_trap();
    st->addCrl(c);
  }
  return st;
}

// The DTLS server's cookie is a MAC under a secret of the process: a
// ClientHello datagram (one record, one whole message) that carries a cookie
// of the right size gets the valid one, so inputs reach the handshake behind
// the HelloVerifyRequest.
inline void fixCookie(vector<uint8_t>& d, const IPAddr6& peer) {
  // record header 13, handshake header 12, version 2, random 32
  if (d.size() < 13 + 12 + 2 + 32 + 1 || d[0] != 22 || d[13] != 1) return;
  size_t p = 13 + 12 + 2;
  const uint8_t* random = d.data() + p;
  p += 32;
  p += 1 + size_t(d[p]);  // session id
  if (p + 1 + qtls::DTLS_COOKIE_SIZE > d.size() || d[p] != qtls::DTLS_COOKIE_SIZE) return;
  uint8_t cookie[qtls::DTLS_COOKIE_SIZE];
  qtls::dtlsCookie(random, peer, cookie);
  memcpy(d.data() + p + 1, cookie, sizeof cookie);
}

inline void feedDatagrams(qtls::TlsConnection& c, const uint8_t* data, size_t size, const IPAddr6* cookiePeer) {
  vector<uint8_t> d;
  size_t off = 0;
  unsigned count = 0;
  while (off + 2 <= size && !c.closed && count++ < 64) {
    size_t len = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (len > size - off) len = size - off;
    d.clear();
    d.insert(d.end(), data + off, data + off + len);
    off += len;
    if (cookiePeer) fixCookie(d, *cookiePeer);
    c.feed(d.data(), d.size());
    // A timer run now and then: the flight goes out again.
    if (!c.closed && (count & 7) == 0) c.onRetransmitTimer();
  }
}

inline void feedRecords(qtls::TlsConnection& c, const uint8_t* data, size_t size) {
  std::vector<uint8_t> rec;
  size_t off = 0;
  while (off + 3 <= size && !c.closed) {
    uint8_t type = data[off];
    size_t len = (size_t(data[off + 1]) << 8) | data[off + 2];
    off += 3;
    if (len > size - off) len = size - off;
    rec.clear();
    rec.push_back(type);
    rec.push_back(3);
    rec.push_back(3);
    rec.push_back(uint8_t(len >> 8));
    rec.push_back(uint8_t(len));
    rec.insert(rec.end(), data + off, data + off + len);
    c.feed(rec.data(), rec.size());
    off += len;
  }
}

inline void parseAll(const uint8_t* data, size_t size) {
  {
    qtls::ClientHello ch;
    qtls::parseClientHello(data, size, false, ch);
    qtls::parseClientHello(data, size, true, ch);
  }
  {
    qtls::ServerHello sh;
    qtls::parseServerHello(data, size, sh);
  }
  {
    uint16_t v;
    vector<unsigned char> cookie;
    qtls::parseHelloVerifyRequest(data, size, v, cookie);
  }
  {
    qtls::CertificateRequest cr;
    qtls::parseCertificateRequest(data, size, true, cr);
    qtls::parseCertificateRequest(data, size, false, cr);
  }
  {
    qcrypt::CertificateList certs;
    qtls::parseCertificateList(data, size, certs);
  }
  {
    qtls::ExtensionList exts;
    qtls::parseExtensions(data, size, exts);
  }
  for (int kex = 1; kex <= 2; ++kex) {
    qtls::TlsReader r(data, size);
    qtls::ServerKxParams p;
    if (qtls::parseServerKxParams(r, kex, p)) {
      qcrypt::HashID h;
      const unsigned char* sig;
      size_t sigLen;
      qtls::readDigitallySigned(r, 0x0303, qcrypt::KEY_RSA, h, sig, sigLen);
    }
  }
  const unsigned char* v;
  size_t n;
  qtls::parseClientKeyExchange(data, size, true, v, n);
  qtls::parseClientKeyExchange(data, size, false, v, n);
  qtls::HandshakeView view;
  qtls::splitHandshake(data, size, true, view);
}

}  // namespace qtls_fuzz
