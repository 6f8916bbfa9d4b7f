// Shared part of the handshake fuzz targets: the input is a run of records,
// each written as type (1 byte), length (2 bytes) and payload, so that the
// fuzzer reaches the handshake parsers instead of the record framing. The
// whole input also goes straight to every message parser of the codec.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "services/kestrad/include/qtls/tls-msgs.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls_fuzz {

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
