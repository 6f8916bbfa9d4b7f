// Handshake message codec: a bounds-checked reader, the writers' helpers,
// the TLS and DTLS handshake headers, and the bodies of the hello, key
// exchange, certificate and finished messages.
//
// Parsers never read past the bytes they are given and report malformed
// input with false; what a fault means (which alert) is the handshake's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/x509.h"
#include "platform/qcrypt/x509name.h"
#include "services/kestrad/include/qtls/extensions.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

enum : size_t {
  TLS_HANDSHAKE_HEADER = 4,    // type, 24-bit length
  DTLS_HANDSHAKE_HEADER = 12,  // type, length, message_seq, fragment offset and length
  TLS_RANDOM_SIZE = 32,
  TLS_MAX_SESSION_ID = 32,
  TLS_FINISHED_SIZE = 12,
};

// ---- writing

inline void putU8(vector<unsigned char>& out, uint8_t v) { out.push_back(v); }
void putU16(vector<unsigned char>& out, uint16_t v);
void putU24(vector<unsigned char>& out, uint32_t v);
void putBytes(vector<unsigned char>& out, const void* p, size_t n);
inline void putBytes(vector<unsigned char>& out, const vector<unsigned char>& v) { putBytes(out, v.data(), v.size()); }
// A length-prefixed vector: beginVector reserves lenBytes (1, 2 or 3) for the
// length and returns a mark; endVector writes the length of what followed.
size_t beginVector(vector<unsigned char>& out, unsigned lenBytes);
void endVector(vector<unsigned char>& out, size_t mark, unsigned lenBytes);

// ---- reading

class TlsReader {
 public:
  TlsReader(const unsigned char* p, size_t n) : mP(p), mN(n), mPos(0) {}
  explicit TlsReader(const vector<unsigned char>& v) : mP(v.data()), mN(v.size()), mPos(0) {}

  size_t remaining() const { return mN - mPos; }
  bool atEnd() const { return mPos == mN; }
  size_t offset() const { return mPos; }
  const unsigned char* current() const { return mP + mPos; }

  bool readU8(uint8_t& v);
  bool readU16(uint16_t& v);
  bool readU24(uint32_t& v);
  bool readBytes(size_t n, const unsigned char*& out);
  bool readBytes(size_t n, vector<unsigned char>& out);
  bool skip(size_t n);
  // Vectors with a 1-, 2- or 3-byte length; the bytes must all be there.
  bool readVector8(const unsigned char*& p, size_t& n);
  bool readVector16(const unsigned char*& p, size_t& n);
  bool readVector24(const unsigned char*& p, size_t& n);
  bool readVector8(vector<unsigned char>& out);
  bool readVector16(vector<unsigned char>& out);

 private:
  const unsigned char* mP;
  size_t mN;
  size_t mPos;
};

// ---- handshake header

// One whole handshake message as the handshake code sees it (the DTLS form
// always carries fragment offset 0 and fragment length = total length).
struct HandshakeView {
  uint8_t type = 0;
  uint16_t messageSeq = 0;  // DTLS only
  const unsigned char* body = nullptr;
  size_t length = 0;
};

// Header (4 bytes, or 12 for DTLS) and body as one message.
vector<unsigned char> makeHandshake(uint8_t type, const vector<unsigned char>& body, bool dtls,
                                    uint16_t messageSeq);
// Splits a whole message; false when the header's length is not the body's.
bool splitHandshake(const unsigned char* msg, size_t n, bool dtls, HandshakeView& out);

// ---- hellos

struct ClientHello {
  uint16_t version = 0;
  unsigned char random[TLS_RANDOM_SIZE] = {};
  vector<unsigned char> sessionId;
  vector<unsigned char> cookie;  // DTLS only
  vector<uint16_t> cipherSuites;
  // As received; empty when building means the single method 0.
  vector<uint8_t> compressionMethods;
  ExtensionList extensions;
};

// The body after the header. DTLS reads a cookie after the session id.
bool parseClientHello(const unsigned char* body, size_t n, bool dtls, ClientHello& out);
// Writes the body; the extensions block only when there are extensions.
void writeClientHello(const ClientHello& hello, bool dtls, vector<unsigned char>& body);

struct ServerHello {
  uint16_t version = 0;
  unsigned char random[TLS_RANDOM_SIZE] = {};
  vector<unsigned char> sessionId;
  uint16_t cipherSuite = 0;
  uint8_t compressionMethod = 0;
  ExtensionList extensions;
};

bool parseServerHello(const unsigned char* body, size_t n, ServerHello& out);
// Empty session id, compression 0, and an empty renegotiation_info as the
// only extension when asked for (no extensions block otherwise).
void writeServerHello(uint16_t version, const unsigned char* random, uint16_t suite, bool renegotiationInfo,
                      vector<unsigned char>& body);

// server version (2), cookie length (1) and the cookie, nothing more.
bool parseHelloVerifyRequest(const unsigned char* body, size_t n, uint16_t& version, vector<unsigned char>& cookie);

// ---- certificates

// Certificate body: 3-byte total, then 3-byte length and DER per
// certificate, leaf first. A total of 0 gives an empty list.
bool parseCertificateList(const unsigned char* body, size_t n, qcrypt::CertificateList& out);
// The whole Certificate handshake message (header included).
vector<unsigned char> buildCertificateMessage(const qcrypt::CertificateList& chain, bool dtls, uint16_t messageSeq);

struct CertificateRequest {
  vector<uint8_t> certTypes;
  vector<SigHashPair> sigAlgs;  // TLS 1.2 only
  vector<qcrypt::DistinguishedName> authorities;
};

bool parseCertificateRequest(const unsigned char* body, size_t n, bool tls12, CertificateRequest& out);
// The server's request: types rsa_sign and ecdsa_sign, at TLS 1.2 the pairs
// it can check, and no authorities.
void writeCertificateRequest(bool tls12, vector<unsigned char>& body);

// ---- key exchange

enum : uint8_t { EC_CURVE_TYPE_NAMED = 3 };

// ServerKeyExchange parameters (before any signature).
struct ServerKxParams {
  // kex 1 (DHE): p, g, Ys without their lengths.
  vector<unsigned char> p, g, ys;
  // kex 2 (ECDHE): the named group and the public value.
  uint16_t group = 0;
  vector<unsigned char> point;
  // The parameter bytes as received (what the signature covers after the
  // two randoms).
  const unsigned char* raw = nullptr;
  size_t rawLength = 0;
};

// Reads the parameters of kex 1 or 2 from r. DHE: three non-empty 2-byte
// vectors with p longer than 511 bits. ECDHE: curve type 3, a group and a
// non-empty 1-byte vector (the group itself is the caller's to check).
bool parseServerKxParams(TlsReader& r, int kex, ServerKxParams& out);
void writeDheParams(const vector<unsigned char>& p, const vector<unsigned char>& g, const vector<unsigned char>& ys,
                    vector<unsigned char>& out);
void writeEcdheParams(uint16_t group, const vector<unsigned char>& point, vector<unsigned char>& out);

// ClientKeyExchange: one vector with a 1-byte (EC, X25519) or a 2-byte
// (RSA, DH) length that fills the body.
enum ClientKxResult { CKX_OK, CKX_DECODE_ERROR, CKX_ILLEGAL_PARAMETER };
ClientKxResult parseClientKeyExchange(const unsigned char* body, size_t n, bool oneByteLength,
                                      const unsigned char*& value, size_t& valueLength);
void writeClientKeyExchange(const vector<unsigned char>& value, bool oneByteLength, vector<unsigned char>& body);

// Number of significant bits of a big-endian number.
size_t bitLengthOf(const unsigned char* p, size_t n);

// Lower-case hex of bytes, for log lines.
string hexBytes(const unsigned char* p, size_t n);

}  // namespace qtls
