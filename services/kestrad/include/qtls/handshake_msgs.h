// Handshake message codec: a bounds-checked reader, the writers' helpers,
// the TLS and DTLS handshake headers, and the bodies of the hello, key
// exchange, certificate and finished messages.
//
// Parsers never read past the bytes they are given and report malformed
// input with false; what a fault means (which alert) is the handshake's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/curve.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/rng.h"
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
enum : size_t { MAX_DH_PRIME_BITS = 8192 };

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
// vectors with p longer than 511 bits and at most MAX_DH_PRIME_BITS. ECDHE: curve type 3, a group and a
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

// ---- key exchange and signatures (kx.cpp)

// Named groups: 19 P-192, 21 P-224, 23 P-256, 24 P-384, 25 P-521, 29 X25519.
enum : uint16_t {
  GROUP_P192 = 19,
  GROUP_P224 = 21,
  GROUP_P256 = 23,
  GROUP_P384 = 24,
  GROUP_P521 = 25,
  GROUP_X25519 = 29,
};
// Curve number 1..5 of a NIST group, 0 for any other group.
int curveForGroup(uint16_t group);
// The group of a curve number 1..5, 0 otherwise.
uint16_t groupForCurve(int curve);
// The library's curve object for a curve number (kept for the process's
// life), or nullptr.
const qcrypt::WCurve* curveObject(int curve);

// A key-exchange key: the own ephemeral key (with its secret part) or the
// peer's public value. Secrets are cleared by their BigNum and key objects.
struct KxKey {
  qcrypt::KeyType type = qcrypt::KEY_NONE;  // KEY_DH, KEY_EC or KEY_X25519
  // DH: group p, g; private x (own), public y.
  qcrypt::BigNum p, g, x, y;
  // EC: curve 1..5, private d (own), public point q.
  int curve = 0;
  qcrypt::BigNum d;
  qcrypt::ECPoint q;
  // X25519: own key, or the peer's 32-byte value.
  std::unique_ptr<qcrypt::X25519PrivateKey> x25519;
  vector<unsigned char> x25519Peer;

  // The public value as it goes on the wire: DH Y without leading zeros,
  // the uncompressed EC point, or the 32-byte X25519 value.
  vector<unsigned char> publicValue() const;
};

// The server's fixed DHE group: a 2048-bit safe prime p = 2q + 1 and the
// generator 5, which generates the whole group of order 2q.
void fixedDhGroup(qcrypt::BigNum& p, qcrypt::BigNum& g);

// Fresh own keys; false when the draw fails or the parameters are unusable.
bool makeEcKey(int curve, qcrypt::Rng& rng, KxKey& out);
bool makeDhKey(const qcrypt::BigNum& p, const qcrypt::BigNum& g, qcrypt::Rng& rng, KxKey& out);
bool makeX25519Key(qcrypt::Rng& rng, KxKey& out);

// Shared secrets; empty when the peer value is refused: an EC point that is
// (0, 0), off the curve or unknown curve; a DH value outside 1 < Y < p - 1.
vector<unsigned char> ecdhShared(const KxKey& own, const qcrypt::ECPoint& peer);
vector<unsigned char> dhShared(const KxKey& own, const qcrypt::BigNum& peerY);
vector<unsigned char> x25519Shared(const KxKey& own, const unsigned char* peer, size_t n);

// RSA key transport. The client encrypts the 48-byte premaster with
// PKCS#1 v1.5 (empty on failure); the server decrypts and, on any fault of
// the block, silently uses 48 random bytes drawn beforehand (no visible
// difference, no early exit).
vector<unsigned char> rsaEncryptPremaster(const qcrypt::RsaPublicKey& key, const unsigned char* premaster,
                                          qcrypt::Rng& rng);
void rsaDecryptPremaster(const qcrypt::RsaPrivateKey& key, const unsigned char* c, size_t n,
                         uint16_t offeredVersion, qcrypt::Rng& rng, unsigned char out[48]);

// DigitallySigned: reads (at TLS 1.2) the pair, then the signature vector.
bool readDigitallySigned(TlsReader& r, uint16_t version, qcrypt::KeyType keyType, qcrypt::HashID& hash,
                         const unsigned char*& sig, size_t& sigLen);
// The digest for the own signature, from the peer's pairs (empty list:
// SHA-1 at TLS 1.2).
bool chooseSignatureHash(qcrypt::KeyType keyType, uint16_t version, const vector<SigHashPair>& pairs,
                         qcrypt::HashID& out);
// Signs data and appends the DigitallySigned form. False when signing fails.
bool signAndAppendDigitallySigned(const qcrypt::PrivateKey& key, qcrypt::HashID hash, const unsigned char* data,
                                  size_t n, uint16_t version, qcrypt::Rng& rng, vector<unsigned char>& out);
// Checks a signature over data; logs the failure.
bool verifySignature(const qcrypt::PublicKey& key, qcrypt::HashID hash, const unsigned char* data, size_t n,
                     const unsigned char* sig, size_t sigLen);

// ECDSA over a digest with the own key and the check of one (exposed for
// tests); sign gives the DER signature, empty on failure.
vector<unsigned char> ecdsaSignDigest(const qcrypt::EcPrivateKey& key, const vector<unsigned char>& digest,
                                      qcrypt::Rng& rng);
bool ecdsaVerifyDigest(int curve, const qcrypt::ECPoint& q, const vector<unsigned char>& digest,
                       const unsigned char* sig, size_t sigLen);
// PKCS#1 v1.5 check of a digest (the whole encoded block is compared).
bool rsaVerifyDigest(const qcrypt::RsaPublicKey& key, qcrypt::HashID hash, const vector<unsigned char>& digest,
                     const unsigned char* sig, size_t sigLen);

// Number of significant bits of a big-endian number.
size_t bitLengthOf(const unsigned char* p, size_t n);

// Lower-case hex of bytes, for log lines.
string hexBytes(const unsigned char* p, size_t n);

// ---- the two handshake sides (handshake_client.cpp, handshake_server.cpp)

// What the relay gives for checking the peer's chain.
struct PeerCheck {
  string name;      // expected host name ("" = not checked)
  IPAddr6 address = IPAddr6();  // expected address (:: = not checked); the DTLS server
                                 // also binds its cookie to it
  string second;    // passed on to path validation
};

// What both sides share beyond the record layer: building and queueing
// their messages, the peer's chain and the checks of Finished.
class HandshakeConnection : public TlsConnection {
 public:
  const qcrypt::CertificateList& peerChain() const { return mPeerChain; }

 protected:
  HandshakeConnection(Side side, std::shared_ptr<const TlsConfig> conf, const PeerCheck& check, OutputCallback out,
                      DataCallback data);
  ~HandshakeConnection() override;

  // Splits a received handshake message into `m` and checks that one of its
  // type may come now; sends the alert of a fault and returns false (also on
  // a closed connection).
  bool openHandshake(const uint8_t* msg, size_t n, HandshakeView& m);
  // A ChangeCipherSpec: where `expected`, reading turns encrypted and the
  // handshake moves to state `received`; elsewhere DTLS drops it (datagrams
  // come late or twice) and TLS refuses it with an alert.
  void takeChangeCipherSpec(bool expected, int received);
  // Header in front of the body (DTLS: the next message_seq), then queued
  // and entered into the transcript.
  void queueMessage(uint8_t type, const vector<unsigned char>& body, uint16_t recordVersion = 0);
  // Own Finished: PRF over the transcript; false (after an internal_error
  // alert) when it cannot be computed.
  bool queueFinished(const char* label);
  // Checks the peer's Finished body against PRF(label); sends the alert of
  // a fault and returns false. The expected value is kept for a repeated
  // Finished after the handshake.
  bool checkFinished(const unsigned char* body, size_t n, const char* label);
  // DTLS: a new flight starts (no-op over TLS).
  void resetFlight();
  // Validates the received chain when asked to; sends the alert of a fault.
  bool validateChain(const qcrypt::CertificateList& chain);

  PeerCheck mCheck;
  qcrypt::CertificateList mPeerChain;
  std::unique_ptr<qcrypt::PublicKey> mPeerKey;  // the peer leaf's key
  KxKey mKx;                                    // own ephemeral key
  uint8_t mPeerFinished[TLS_FINISHED_SIZE] = {};
};

class TlsClientConnection : public HandshakeConnection {
 public:
  // Builds and sends the ClientHello. serverName goes into server_name when
  // not empty.
  TlsClientConnection(std::shared_ptr<const TlsConfig> conf, const string& serverName, const PeerCheck& check,
                      OutputCallback out, DataCallback data);
  ~TlsClientConnection() override;

  bool processHandshake(const uint8_t* msg, size_t n) override;
  void processChangeCipherSpec() override;
  bool acceptsHandshake(uint8_t type) const override;

 private:
  enum State {
    HELLO_SENT = 0,
    SERVER_HELLO_OK = 1,
    CERTIFICATE_OK = 2,
    SERVER_KX_OK = 3,
    CERT_REQUEST_OK = 4,
    FINISHED_SENT = 5,
    CCS_RECEIVED = 6,
  };
  void sendClientHello();
  bool onHelloVerifyRequest(const HandshakeView& m);
  bool onServerHello(const HandshakeView& m);
  bool onCertificate(const HandshakeView& m);
  bool onServerKeyExchange(const HandshakeView& m);
  bool onCertificateRequest(const HandshakeView& m);
  bool onServerHelloDone(const HandshakeView& m);
  bool onFinished(const HandshakeView& m);
  // Premaster and ClientKeyExchange value by the server key's type.
  bool exchangeKeys(vector<unsigned char>& premaster, vector<unsigned char>& value, bool& oneByteLength);

  std::unique_ptr<ClientHello> mHello;  // until the ServerHello
  vector<uint16_t> mHelloExtensionTypes;
  vector<uint16_t> mOfferedSuites;
  KxKey mServerKx;  // the server's key-exchange value
  bool mCertRequested = false;
  CertificateRequest mCertRequest;
};

class TlsServerConnection : public HandshakeConnection {
 public:
  TlsServerConnection(std::shared_ptr<const TlsConfig> conf, const PeerCheck& check, OutputCallback out,
                      DataCallback data);
  ~TlsServerConnection() override;

  bool processHandshake(const uint8_t* msg, size_t n) override;
  void processChangeCipherSpec() override;
  bool acceptsHandshake(uint8_t type) const override;

  uint16_t group() const { return mGroup; }
  qcrypt::HashID signatureHash() const { return mSigHash; }

 private:
  enum State {
    CREATED = 0,
    FLIGHT_SENT = 1,
    CLIENT_CERT_DONE = 2,
    CLIENT_KX_DONE = 3,
    CERT_VERIFY_DONE = 4,
    CCS_RECEIVED = 5,
  };
  bool onClientHello(const HandshakeView& m, const uint8_t* msg, size_t n);
  bool onCertificate(const HandshakeView& m);
  bool onClientKeyExchange(const HandshakeView& m);
  bool onCertificateVerify(const HandshakeView& m, const uint8_t* msg, size_t n);
  bool onFinished(const HandshakeView& m, const uint8_t* msg, size_t n);
  bool sendFirstFlight(bool renegotiationInfo);

  uint16_t mGroup = GROUP_X25519;
  qcrypt::HashID mSigHash = qcrypt::HASH_SHA1;
  bool mCertRequested = false;
  bool mClientSentCert = false;  // a non-empty list
};

// The peer's chain of either side (empty before its Certificate).
inline const qcrypt::CertificateList& peerCertificates(const TlsConnection& c) {
  return static_cast<const HandshakeConnection&>(c).peerChain();
}

}  // namespace qtls
