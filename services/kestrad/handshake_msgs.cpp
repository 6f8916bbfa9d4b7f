// Handshake message codec.
#include "services/kestrad/include/qtls/handshake_msgs.h"

#include <string.h>

#include "core/iostream.h"
#include "services/kestrad/dtls.h"
#include "services/kestrad/truststore.h"

namespace qtls {

// ---- writing

void putU16(vector<unsigned char>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void putU24(vector<unsigned char>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void putBytes(vector<unsigned char>& out, const void* p, size_t n) {
  if (n == 0) return;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  out.insert(out.end(), b, b + n);
}

// Reserves a length field of lenBytes zero bytes and returns its position, for endVector to fill
// in once the contents stand behind it. The mark is an index, not a pointer, so it stays valid
// when out reallocates.
size_t beginVector(vector<unsigned char>& out, unsigned lenBytes) {
  size_t mark = out.size();
  for (unsigned i = 0; i < lenBytes; ++i) out.push_back(0);
  return mark;
}

void endVector(vector<unsigned char>& out, size_t mark, unsigned lenBytes) {
  // The length counts only what follows the field. With mark 10, a 2-byte field and 312 bytes in
  // out, len is 300, written as 0x01 0x2c. A length too big for the field would lose its high
  // bits.
  size_t len = out.size() - mark - lenBytes;
  for (unsigned i = 0; i < lenBytes; ++i) out[mark + i] = uint8_t(len >> (8 * (lenBytes - 1 - i)));
}

// ---- reading

bool TlsReader::readU8(uint8_t& v) {
  if (remaining() < 1) return false;
  v = mP[mPos++];
  return true;
}

bool TlsReader::readU16(uint16_t& v) {
  if (remaining() < 2) return false;
  v = uint16_t((mP[mPos] << 8) | mP[mPos + 1]);
  mPos += 2;
  return true;
}

bool TlsReader::readU24(uint32_t& v) {
  if (remaining() < 3) return false;
  v = (uint32_t(mP[mPos]) << 16) | (uint32_t(mP[mPos + 1]) << 8) | mP[mPos + 2];
  mPos += 3;
  return true;
}

// Comparing n with what remains, instead of adding it to mPos, cannot overflow for a large n. The
// returned pointer refers to the reader's input and lives no longer than that.
bool TlsReader::readBytes(size_t n, const unsigned char*& out) {
  if (remaining() < n) return false;
  out = mP + mPos;
  mPos += n;
  return true;
}

bool TlsReader::readBytes(size_t n, vector<unsigned char>& out) {
  const unsigned char* p = nullptr;
  if (!readBytes(n, p)) return false;
  out.clear();
  putBytes(out, p, n);
  return true;
}

bool TlsReader::skip(size_t n) {
  if (remaining() < n) return false;
  mPos += n;
  return true;
}

// When the length byte is there but too few bytes follow, the position has already moved past the
// length, so a caller must give the message up. p and n are set only on success.
bool TlsReader::readVector8(const unsigned char*& p, size_t& n) {
  uint8_t len = 0;
  if (!readU8(len) || !readBytes(len, p)) return false;
  n = len;
  return true;
}

bool TlsReader::readVector16(const unsigned char*& p, size_t& n) {
  uint16_t len = 0;
  if (!readU16(len) || !readBytes(len, p)) return false;
  n = len;
  return true;
}

bool TlsReader::readVector24(const unsigned char*& p, size_t& n) {
  uint32_t len = 0;
  if (!readU24(len) || !readBytes(len, p)) return false;
  n = len;
  return true;
}

// The copying forms replace out only after the whole vector was read, so a failure keeps the old
// contents.
bool TlsReader::readVector8(vector<unsigned char>& out) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (!readVector8(p, n)) return false;
  out.clear();
  putBytes(out, p, n);
  return true;
}

bool TlsReader::readVector16(vector<unsigned char>& out) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (!readVector16(p, n)) return false;
  out.clear();
  putBytes(out, p, n);
  return true;
}

// ---- handshake header

vector<unsigned char> makeHandshake(uint8_t type, const vector<unsigned char>& body, bool dtls,
                                    uint16_t messageSeq) {
  vector<unsigned char> msg;
  msg.reserve(body.size() + DTLS_HANDSHAKE_HEADER);
  putU8(msg, type);
  putU24(msg, uint32_t(body.size()));
  // Messages are built whole, so the DTLS fragment offset is 0 and the fragment length equals the
  // full length. The header grows from 4 to 12 bytes: a 20-byte body makes a 32-byte message.
  if (dtls) {
    putU16(msg, messageSeq);
    putU24(msg, 0);
    putU24(msg, uint32_t(body.size()));
  }
  putBytes(msg, body);
  return msg;
}

// out.body points into msg, so the view is valid only as long as msg is. messageSeq is set only
// for DTLS.
bool splitHandshake(const unsigned char* msg, size_t n, bool dtls, HandshakeView& out) {
  TlsReader r(msg, n);
  uint32_t len = 0;
  if (!r.readU8(out.type) || !r.readU24(len)) return false;
  if (dtls) {
    uint32_t off = 0, fragLen = 0;
    if (!r.readU16(out.messageSeq) || !r.readU24(off) || !r.readU24(fragLen)) return false;
    // Only whole messages pass: a DTLS fragment that starts later or is shorter than the message
    // is refused, so reassembly has to happen before this call.
    if (off != 0 || fragLen != len) return false;
  }
  if (r.remaining() != len) return false;
  out.body = r.current();
  out.length = len;
  return true;
}

// ---- hellos

// Reads "nothing, or a 2-byte extensions length equal to what remains and a
// block that parses"; one stray byte is a fault.
static bool readExtensionBlock(TlsReader& r, ExtensionList& out) {
  out.clear();
  if (r.atEnd()) return true;
  const unsigned char* block = nullptr;
  size_t len = 0;
  if (!r.readVector16(block, len) || !r.atEnd()) return false;
  return parseExtensions(block, len, out);
}

// out is filled field by field, so after a false return it can mix new and old values. With DTLS a
// cookie stands between the session id and the suites, so a wrong dtls flag shifts all that
// follows.
bool parseClientHello(const unsigned char* body, size_t n, bool dtls, ClientHello& out) {
  if (n <= 34) return false;
  TlsReader r(body, n);
  const unsigned char* random = nullptr;
  if (!r.readU16(out.version) || !r.readBytes(TLS_RANDOM_SIZE, random)) return false;
  memcpy(out.random, random, TLS_RANDOM_SIZE);
  if (!r.readVector8(out.sessionId) || out.sessionId.size() > TLS_MAX_SESSION_ID) return false;
  out.cookie.clear();
  if (dtls && !r.readVector8(out.cookie)) return false;
  if (r.remaining() < 4) return false;
  const unsigned char* suites = nullptr;
  size_t suitesLen = 0;
  if (!r.readVector16(suites, suitesLen) || (suitesLen & 1)) return false;
  out.cipherSuites.clear();
  for (size_t i = 0; i < suitesLen; i += 2) out.cipherSuites.push_back(uint16_t((suites[i] << 8) | suites[i + 1]));
  const unsigned char* methods = nullptr;
  size_t methodsLen = 0;
  if (!r.readVector8(methods, methodsLen) || methodsLen < 1) return false;
  out.compressionMethods.clear();
  bool null = false;
  for (size_t i = 0; i < methodsLen; ++i) {
    out.compressionMethods.push_back(methods[i]);
    if (methods[i] == 0) null = true;
  }
  // writeServerHello always answers with method 0, so a client that does not offer it cannot be
  // served.
  if (!null) return false;
  return readExtensionBlock(r, out.extensions);
}

void writeClientHello(const ClientHello& hello, bool dtls, vector<unsigned char>& body) {
  putU16(body, hello.version);
  putBytes(body, hello.random, TLS_RANDOM_SIZE);
  putU8(body, uint8_t(hello.sessionId.size()));
  putBytes(body, hello.sessionId);
  if (dtls) {
    putU8(body, uint8_t(hello.cookie.size()));
    putBytes(body, hello.cookie);
  }
  putU16(body, uint16_t(hello.cipherSuites.size() * 2));
  for (uint16_t s : hello.cipherSuites) putU16(body, s);
  if (hello.compressionMethods.empty()) {
    putU8(body, 1);
    putU8(body, 0);
  } else {
    putU8(body, uint8_t(hello.compressionMethods.size()));
    putBytes(body, hello.compressionMethods.data(), hello.compressionMethods.size());
  }
  // Without extensions even the block's length is left out, a form that readExtensionBlock
  // accepts.
  if (!hello.extensions.empty()) {
    size_t mark = beginVector(body, 2);
    for (const std::unique_ptr<TlsExtension>& e : hello.extensions) e->serialize(body);
    endVector(body, mark, 2);
  }
}

bool parseServerHello(const unsigned char* body, size_t n, ServerHello& out) {
  // The shortest ServerHello has 38 bytes: version 2, random 32, length byte of an empty session
  // id 1, suite 2, compression method 1.
  if (n <= 37) return false;
  TlsReader r(body, n);
  const unsigned char* random = nullptr;
  if (!r.readU16(out.version) || !r.readBytes(TLS_RANDOM_SIZE, random)) return false;
  memcpy(out.random, random, TLS_RANDOM_SIZE);
  if (!r.readVector8(out.sessionId) || out.sessionId.size() > TLS_MAX_SESSION_ID) return false;
  if (!r.readU16(out.cipherSuite) || !r.readU8(out.compressionMethod)) return false;
  return readExtensionBlock(r, out.extensions);
}

void writeServerHello(uint16_t version, const unsigned char* random, uint16_t suite, bool renegotiationInfo,
                      vector<unsigned char>& body) {
  putU16(body, version);
  putBytes(body, random, TLS_RANDOM_SIZE);
  putU8(body, 0);  // no session id: nothing is resumed
  putU16(body, suite);
  putU8(body, 0);
  if (renegotiationInfo) {
    // Block length 5, extension type 0xff01, data length 1, then a zero length for the empty value
    // inside.
    static const unsigned char kEmptyRenegotiationInfo[] = {0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00};
    putBytes(body, kEmptyRenegotiationInfo, sizeof kEmptyRenegotiationInfo);
  }
}

bool parseHelloVerifyRequest(const unsigned char* body, size_t n, uint16_t& version, vector<unsigned char>& cookie) {
  // The first test makes body[2], the cookie's length, readable for the second, which demands that
  // the message end with the cookie: 20 cookie bytes need n to be 23.
  if (n <= 2 || n != 3 + size_t(body[2])) return false;
  version = uint16_t((body[0] << 8) | body[1]);
  cookie.clear();
  putBytes(cookie, body + 3, body[2]);
  return true;
}

// ---- certificates

bool parseCertificateList(const unsigned char* body, size_t n, qcrypt::CertificateList& out) {
  out.clear();
  if (n <= 2) return false;
  TlsReader r(body, n);
  uint32_t total = 0;
  if (!r.readU24(total) || total != r.remaining()) return false;
  while (!r.atEnd()) {
    const unsigned char* der = nullptr;
    size_t len = 0;
    if (!r.readVector24(der, len)) {
      out.clear();
      return false;
    }
    qcrypt::RefPtr<qcrypt::X509Certificate> cert = qcrypt::X509Certificate::parse(der, len);
    if (!cert) {
      out.clear();
      return false;
    }
    out.push_back(cert);
  }
  return true;
}

// Each certificate has its own 3-byte length inside the 3-byte total. An empty chain gives a body
// of three zero bytes, which is how a client says that it has no certificate.
vector<unsigned char> buildCertificateMessage(const qcrypt::CertificateList& chain, bool dtls, uint16_t messageSeq) {
  vector<unsigned char> body;
  size_t total = beginVector(body, 3);
  for (const qcrypt::RefPtr<qcrypt::X509Certificate>& c : chain) {
    vector<unsigned char> der = c->serialize();
    putU24(body, uint32_t(der.size()));
    putBytes(body, der);
  }
  endVector(body, total, 3);
  return makeHandshake(HS_CERTIFICATE, body, dtls, messageSeq);
}

// tls12 must match the negotiated version: only TLS 1.2 carries the signature pairs, and with the
// wrong flag their length would be taken for that of the authorities.
bool parseCertificateRequest(const unsigned char* body, size_t n, bool tls12, CertificateRequest& out) {
  out.certTypes.clear();
  out.sigAlgs.clear();
  out.authorities.clear();
  TlsReader r(body, n);
  const unsigned char* types = nullptr;
  size_t typesLen = 0;
  if (!r.readVector8(types, typesLen)) return false;
  out.certTypes.insert(out.certTypes.end(), types, types + typesLen);
  if (tls12) {
    const unsigned char* pairs = nullptr;
    size_t pairsLen = 0;
    if (!r.readVector16(pairs, pairsLen) || (pairsLen & 1)) return false;
    for (size_t i = 0; i < pairsLen; i += 2) out.sigAlgs.push_back(SigHashPair{pairs[i], pairs[i + 1]});
  }
  // The authorities' 2-byte total must be there and cover the rest exactly.
  const unsigned char* names = nullptr;
  size_t namesLen = 0;
  if (!r.readVector16(names, namesLen) || !r.atEnd()) return false;
  // A second reader bound to the names block keeps a bad name length from reaching past it.
  TlsReader nr(names, namesLen);
  while (!nr.atEnd()) {
    const unsigned char* der = nullptr;
    size_t len = 0;
    if (!nr.readVector16(der, len)) return false;
    qcrypt::DistinguishedName dn;
    if (!dn.parse(der, len)) return false;
    out.authorities.push_back(dn);
  }
  return true;
}

void writeCertificateRequest(bool tls12, vector<unsigned char>& body) {
  static const unsigned char kTypes[] = {2, 1, 64};  // rsa_sign, ecdsa_sign
  putBytes(body, kTypes, sizeof kTypes);
  if (tls12) {
    static const unsigned char kPairs[] = {2, 1, 4, 1, 5, 1, 6, 1, 2, 3, 4, 3, 5, 3, 6, 3, 8, 7};
    putU16(body, sizeof kPairs);
    putBytes(body, kPairs, sizeof kPairs);
  }
  putU16(body, 0);  // no authorities named
}

// ---- key exchange

size_t bitLengthOf(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  if (i == n) return 0;
  size_t bits = (n - i - 1) * 8;
  for (unsigned char b = p[i]; b; b >>= 1) ++bits;
  return bits;
}

// raw and rawLength mark the exact bytes read, because the signature covers them as received; raw
// points into the reader's input. kex 1 reads three DH integers, kex 2 a named group and a point.
// On success r stands right after the parameters, where a signature would begin.
bool parseServerKxParams(TlsReader& r, int kex, ServerKxParams& out) {
  out.raw = r.current();
  size_t start = r.offset();
  if (kex == 1) {
    if (!r.readVector16(out.p) || !r.readVector16(out.g) || !r.readVector16(out.ys)) return false;
    if (out.p.empty() || out.g.empty() || out.ys.empty()) return false;
    size_t bits = bitLengthOf(out.p.data(), out.p.size());
    // Above 8192 bits a server could make us spend minutes on one
    // exponentiation.
    if (bits <= 511 || bits > MAX_DH_PRIME_BITS) return false;
  } else if (kex == 2) {
    uint8_t curveType = 0;
    if (!r.readU8(curveType) || curveType != EC_CURVE_TYPE_NAMED) return false;
    if (!r.readU16(out.group) || !r.readVector8(out.point) || out.point.empty()) return false;
  } else {
    return false;
  }
  out.rawLength = r.offset() - start;
  return true;
}

void writeDheParams(const vector<unsigned char>& p, const vector<unsigned char>& g, const vector<unsigned char>& ys,
                    vector<unsigned char>& out) {
  putU16(out, uint16_t(p.size()));
  putBytes(out, p);
  putU16(out, uint16_t(g.size()));
  putBytes(out, g);
  putU16(out, uint16_t(ys.size()));
  putBytes(out, ys);
}

void writeEcdheParams(uint16_t group, const vector<unsigned char>& point, vector<unsigned char>& out) {
  putU8(out, EC_CURVE_TYPE_NAMED);
  putU16(out, group);
  putU8(out, uint8_t(point.size()));
  putBytes(out, point);
}

// value points into body. A length that does not fit the message is a decode error, while a
// well-formed message with an empty value, or a single byte in the 2-byte form, is an illegal
// parameter, so a caller can tell the two apart.
ClientKxResult parseClientKeyExchange(const unsigned char* body, size_t n, bool oneByteLength,
                                      const unsigned char*& value, size_t& valueLength) {
  TlsReader r(body, n);
  bool ok = oneByteLength ? r.readVector8(value, valueLength) : r.readVector16(value, valueLength);
  if (!ok || !r.atEnd()) return CKX_DECODE_ERROR;
  if (valueLength == 0 || (!oneByteLength && valueLength == 1)) return CKX_ILLEGAL_PARAMETER;
  return CKX_OK;
}

void writeClientKeyExchange(const vector<unsigned char>& value, bool oneByteLength, vector<unsigned char>& body) {
  if (oneByteLength)
    putU8(body, uint8_t(value.size()));
  else
    putU16(body, uint16_t(value.size()));
  putBytes(body, value);
}

string hexBytes(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  string s;
  s.reserve(unsigned(n * 2));
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

// ---- shared part of both handshake sides

HandshakeConnection::HandshakeConnection(Side side, std::shared_ptr<const TlsConfig> config, const PeerCheck& check,
                                         OutputCallback out, DataCallback data)
    : TlsConnection(side, std::move(config), std::move(out), std::move(data)), mCheck(check) {
  // Only datagram connections get a transport, so queueMessage and resetFlight can test dtls to
  // tell the two kinds apart.
  if (isDatagram()) dtls = newDtlsTransport(*this, &mOutputCallback);
}

HandshakeConnection::~HandshakeConnection() { secureWipe(mPeerFinished, sizeof mPeerFinished); }

// The shared gate for incoming messages: a closed connection takes nothing, a bad header brings
// decode_error, and a type that acceptsHandshake refuses brings unexpected_message. m may be used
// only after a true result.
bool HandshakeConnection::openHandshake(const uint8_t* msg, size_t n, HandshakeView& m) {
  if (closed) return false;
  if (!splitHandshake(msg, n, isDatagram(), m)) {
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  if (!acceptsHandshake(m.type)) {
    sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNEXPECTED_MESSAGE);
    return false;
  }
  return true;
}

// Once expected, the records that follow are read under the new keys, so expected must not be true
// before those are derived. DTLS records can arrive twice or out of order, so there a stray one is
// ignored; TLS delivers in order, so there it brings an alert.
void HandshakeConnection::takeChangeCipherSpec(bool expected, int received) {
  if (expected) {
    readEncrypted = true;
    handshakeState = received;
    return;
  }
  if (isDatagram()) {
    cout << "[TLS][WARN] DTLS ignoring CCS" << endl;
    return;
  }
  sendAlert(ALERT_UNEXPECTED_MESSAGE, TLS_ERR_UNEXPECTED_MESSAGE);
}

// Each DTLS message takes its own sequence number here; for TLS the 0 is never written by
// makeHandshake.
void HandshakeConnection::queueMessage(uint8_t type, const vector<unsigned char>& body, uint16_t recordVersion) {
  uint16_t seq = dtls ? dtlsOf(*this).takeMessageSeq() : 0;
  queueHandshake(makeHandshake(type, body, isDatagram(), seq), true, recordVersion);
}

bool HandshakeConnection::queueFinished(const char* label) {
  uint8_t verify[TLS_FINISHED_SIZE];
  // Computed before the message is queued, since a Finished covers the handshake up to but not
  // including itself.
  if (!finishedVerifyData(label, verify)) {
    sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
    return false;
  }
  vector<unsigned char> body;
  putBytes(body, verify, sizeof verify);
  queueMessage(HS_FINISHED, body);
  secureWipe(verify, sizeof verify);
  return !closed;
}

bool HandshakeConnection::checkFinished(const unsigned char* body, size_t n, const char* label) {
  if (n != TLS_FINISHED_SIZE) {
    cout << "[ERR] parsing Finished" << endl;
    sendAlert(ALERT_DECODE_ERROR, TLS_ERR_DECODE);
    return false;
  }
  // Once established, the stored value is used instead of a new one: the client has since added
  // the Finished itself to the transcript, so a fresh result would not match a repeated message.
  if (!established && !finishedVerifyData(label, mPeerFinished)) {
    sendAlert(ALERT_INTERNAL_ERROR, TLS_ERR_INTERNAL);
    return false;
  }
  // Differences are gathered over all bytes instead of stopping at the first, so the time taken
  // does not show how many bytes matched.
  unsigned diff = 0;
  for (size_t i = 0; i < TLS_FINISHED_SIZE; ++i) diff |= unsigned(body[i] ^ mPeerFinished[i]);
  if (diff != 0) {
    cout << "[TLS][ERR] wrong Finished hash" << endl;
    sendAlert(ALERT_DECRYPT_ERROR, TLS_ERR_FINISHED_HASH);
    return false;
  }
  return true;
}

void HandshakeConnection::resetFlight() {
  if (dtls) dtls->resetFlight();
}

bool HandshakeConnection::validateChain(const qcrypt::CertificateList& chain) {
  string text;
  int result = validatePeerChain(*conf, chain, mCheck.name, mCheck.address, mCheck.second, &text);
  if (result == 0) return true;
  sendAlert(validationAlert(result), validationErrorCode(result), text);
  return false;
}

}  // namespace qtls
