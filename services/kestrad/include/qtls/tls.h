// The TLS engine's common part: configuration, the cipher-suite table, the
// connection's shared state, the record layer (framing, one received record,
// sending, alerts) and the error codes the relay reports.
//
// The engine does no I/O. The relay feeds it the encrypted bytes read from
// the socket (feed) and the plain bytes read from its local side (sendData);
// the engine hands encrypted bytes back through the output callback and
// decrypted application data through the data callback. Everything runs on
// the event loop's thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qcrypt/bignum.h"
#include "platform/qcrypt/keys.h"
#include "platform/qcrypt/rng.h"
#include "platform/qcrypt/x509.h"
#include "services/kestrad/include/qtls/key_material.h"

namespace qtls {

class TrustStore;  // truststore.h

// Appends n bytes with one copy; the room grows geometrically (a range
// insert would grow to the exact size, reallocating on every append).
inline void appendBytes(vector<unsigned char>& v, const uint8_t* p, size_t n) {
  if (n == 0) return;
  const size_t old = v.size();
  if (v.capacity() < old + n) v.reserve(old + n > 2 * old ? old + n : 2 * old);
  v.resize(old + n);
  memcpy(v.data() + old, p, n);
}

// ---------------------------------------------------------------------------
// Versions

enum : uint16_t {
  VERSION_TLS10 = 0x0301,
  VERSION_TLS11 = 0x0302,
  VERSION_TLS12 = 0x0303,
  VERSION_DTLS10 = 0xfeff,
  VERSION_DTLS12 = 0xfefd,
};

// True for the versions that use the TLS 1.2 formats (0x0303, 0xfefd).
inline bool isTls12(uint16_t v) { return v == VERSION_TLS12 || v == VERSION_DTLS12; }
// "TLSv1", "TLSv1.1" (also DTLS 1.0), "TLSv1.2" (also DTLS 1.2), else "".
const char* versionName(uint16_t v);

// ---------------------------------------------------------------------------
// Record and handshake constants

enum : uint8_t {
  CT_CHANGE_CIPHER_SPEC = 20,
  CT_ALERT = 21,
  CT_HANDSHAKE = 22,
  CT_APP_DATA = 23,
};

enum : uint8_t {
  HS_HELLO_REQUEST = 0,
  HS_CLIENT_HELLO = 1,
  HS_SERVER_HELLO = 2,
  HS_HELLO_VERIFY_REQUEST = 3,
  HS_CERTIFICATE = 11,
  HS_SERVER_KEX = 12,
  HS_CERTIFICATE_REQUEST = 13,
  HS_SERVER_HELLO_DONE = 14,
  HS_CERTIFICATE_VERIFY = 15,
  HS_CLIENT_KEX = 16,
  HS_FINISHED = 20,
};

enum : uint8_t {
  ALERT_CLOSE_NOTIFY = 0,
  ALERT_UNEXPECTED_MESSAGE = 10,
  ALERT_BAD_RECORD_MAC = 20,
  ALERT_RECORD_OVERFLOW = 22,
  ALERT_HANDSHAKE_FAILURE = 40,
  ALERT_BAD_CERTIFICATE = 42,
  ALERT_UNSUPPORTED_CERTIFICATE = 43,
  ALERT_CERTIFICATE_REVOKED = 44,
  ALERT_CERTIFICATE_EXPIRED = 45,
  ALERT_CERTIFICATE_UNKNOWN = 46,
  ALERT_ILLEGAL_PARAMETER = 47,
  ALERT_UNKNOWN_CA = 48,
  ALERT_DECODE_ERROR = 50,
  ALERT_DECRYPT_ERROR = 51,
  ALERT_PROTOCOL_VERSION = 70,
  ALERT_INTERNAL_ERROR = 80,
  ALERT_UNSUPPORTED_EXTENSION = 110,
};

enum : size_t {
  TLS_HEADER_SIZE = 5,
  DTLS_HEADER_SIZE = 13,
  TLS_MAX_RECORD = 0x4800,        // largest accepted TLS fragment (2^14 + 2048)
  DTLS_MAX_RECORD = 0x4000,       // largest accepted DTLS fragment
  MAX_PLAINTEXT = 0x4000,         // largest plaintext put into one record
  RECORD_BUFFER_SIZE = 0x4000,    // initial room of the record buffers
  MAX_CLIENT_HELLO = 0x4000,      // ClientHello body limit (error 26)
  MAX_HANDSHAKE_BODY = 0x10000,   // any other handshake message
  MAX_CERTIFICATE_BODY = 0x40000, // Certificate messages
  // Handshake bytes a connection holds without drawing on the shared pool:
  // a whole ClientHello with its DTLS header.
  HANDSHAKE_ALLOWANCE = MAX_CLIENT_HELLO + 12,
  MAX_EMPTY_RECORDS = 32,         // empty TLS records accepted in a row
};

// Largest body accepted for a handshake message of this type.
inline size_t maxHandshakeBody(uint8_t type) {
  if (type == HS_CLIENT_HELLO) return MAX_CLIENT_HELLO;
  if (type == HS_CERTIFICATE) return MAX_CERTIFICATE_BODY;
  return MAX_HANDSHAKE_BODY;
}

// "CHANGE_CIPHER_SPEC", "ALERT", "HANDSHAKE", "APP_DATA", else "unkown(n)".
string contentTypeName(uint8_t type);
// "CLIENT_HELLO", ... , else "unkown(n)".
string handshakeTypeName(uint8_t type);

// ---------------------------------------------------------------------------
// Error codes (errorCode) and their texts

enum TlsError : uint32_t {
  TLS_ERR_NONE = 0,
  TLS_ERR_FATAL_ALERT_HANDSHAKE = 1,
  TLS_ERR_NO_COMMON_VERSION = 2,
  TLS_ERR_FATAL_ALERT = 3,
  TLS_ERR_TOO_MANY_WARNINGS = 4,
  TLS_ERR_CLOSE_NOTIFY = 5,
  TLS_ERR_RECORD_OVERFLOW = 6,
  TLS_ERR_UNEXPECTED_MESSAGE = 7,
  TLS_ERR_DECODE = 8,
  TLS_ERR_ILLEGAL_PARAMETER = 9,
  TLS_ERR_UNSUPPORTED_EXTENSION = 10,
  TLS_ERR_ALERT_STRUCTURE = 11,
  TLS_ERR_CCS_STRUCTURE = 12,
  TLS_ERR_UNKNOWN_CONTENT_TYPE = 13,
  TLS_ERR_EMPTY_CHAIN = 14,
  TLS_ERR_HOSTNAME = 15,
  TLS_ERR_ISSUER_NOT_CA = 16,
  TLS_ERR_CERT_NOT_YET_VALID = 17,
  TLS_ERR_CERT_EXPIRED = 18,
  TLS_ERR_NO_TRUSTED_CA = 19,
  TLS_ERR_UNSUPPORTED_CERT_KEY = 20,
  TLS_ERR_UNSUPPORTED_CERT_ALGO = 21,
  TLS_ERR_CERT_SIGNATURE = 22,
  TLS_ERR_REVOKED = 23,
  TLS_ERR_CRL_NOT_FOUND = 24,
  TLS_ERR_NAME_CONSTRAINT = 25,
  TLS_ERR_CLIENT_HELLO_TOO_BIG = 26,
  TLS_ERR_KEY_EXCHANGE = 27,
  TLS_ERR_FINISHED_HASH = 28,
  TLS_ERR_PEER_VERSION = 29,
  TLS_ERR_NO_COMMON_CIPHERS = 30,
  TLS_ERR_NO_COMMON_SIGHASH = 31,
  TLS_ERR_INTERNAL = 32,
  TLS_ERR_SMALL_RECORD = 33,
  TLS_ERR_SMALL_PAYLOAD = 34,
  TLS_ERR_DECRYPT = 35,
};

// The fixed text of an error code ("" for 0 and unknown codes).
const char* errorCodeText(uint32_t code);

// ---------------------------------------------------------------------------
// Cipher suites

struct CipherSuite {
  uint16_t id;
  uint8_t kex;      // 0 RSA key transport, 1 finite-field DH, 2 ECDH
  uint8_t auth;     // 0 RSA, 1 anonymous, 2 ECDSA
  uint8_t cipher;   // 0 3DES, 1 AES
  uint8_t mode;     // 0 CBC, 1 GCM
  uint16_t keyBits; // 128, 192, 256
  uint8_t mac;      // 1 SHA-1, 2 SHA-256, 3 SHA-384 (GCM: the PRF hash)
};

enum { KEX_RSA = 0, KEX_DH = 1, KEX_ECDH = 2 };
enum { AUTH_RSA = 0, AUTH_ANON = 1, AUTH_ECDSA = 2 };
enum { CIPHER_3DES = 0, CIPHER_AES = 1 };
enum { MODE_CBC = 0, MODE_GCM = 1 };
enum { MAC_SHA1 = 1, MAC_SHA256 = 2, MAC_SHA384 = 3 };

enum : uint16_t { SUITE_EMPTY_RENEGOTIATION_INFO_SCSV = 0x00ff };

// The fixed table: 25 rows in their order.
const CipherSuite* cipherSuiteTable(size_t* count);
// The row of an id; an all-zero row for an unknown id.
CipherSuite findCipherSuite(uint16_t id);
// OpenSSL-style name ("ECDHE-RSA-AES128-GCM-SHA256", "AES128-SHA", ...).
string cipherSuiteName(const CipherSuite& s);
// Turns a cipher-list string into the ordered suite ids; false on a parse
// failure (out is then unspecified).
bool parseCipherList(const string& text, vector<uint16_t>& out);
// Modifiers of editSuiteList.
enum { SUITE_ADD = 0, SUITE_EXCLUDE = 1, SUITE_REMOVE = 2, SUITE_TO_END = 3 };
void editSuiteList(vector<uint16_t>& list, uint16_t id, int modifier, vector<uint16_t>& excluded);

// ---------------------------------------------------------------------------
// Handshake memory shared by connections

// The pool that partial handshake messages beyond a connection's own
// allowance are buffered from. One pool for all the connections of a
// process bounds what unauthenticated peers can make it hold, however many
// connect; a connection the pool cannot serve is ended.
class HandshakePool {
 public:
  explicit HandshakePool(size_t bytes) : mLimit(bytes) {}
  HandshakePool(const HandshakePool&) = delete;
  HandshakePool& operator=(const HandshakePool&) = delete;
  // False (and nothing taken) when fewer than n bytes are left.
  bool take(size_t n);
  void give(size_t n);
  size_t used() const { return mUsed; }

 private:
  size_t mLimit;
  size_t mUsed = 0;
};

// ---------------------------------------------------------------------------
// Configuration shared by the connections of one relay context

struct TlsConfig {
  qcrypt::Rng* rng = &qcrypt::getDefaultRng();
  uint16_t minVersion = VERSION_TLS10;
  uint16_t maxVersion = VERSION_TLS12;
  // client: 1 = validate the server's chain; server: 0 = no client
  // certificate, 1 = required and validated, 2 = requested, not validated.
  uint32_t verifyMode = 0;
  vector<uint16_t> cipherSuites;  // preference order
  qcrypt::CertificateList certChain;  // own chain, leaf first
  std::shared_ptr<qcrypt::PrivateKey> privKey;
  std::shared_ptr<TrustStore> trustStore;
  bool checkCrl = false;
  qcrypt::BigNum dhPrime, dhGenerator;  // server: the DHE group
  // Pool for handshake messages beyond HANDSHAKE_ALLOWANCE; null: no
  // shared bound (each message is still bounded by its type's limit).
  std::shared_ptr<HandshakePool> handshakePool;

  bool isDatagram() const { return (minVersion & 0xfffd) == 0xfefd; }
};

// ---------------------------------------------------------------------------
// Connection

class TlsConnection;

// The DTLS-only machinery of a connection (dtls.cpp): replay windows,
// handshake fragment reassembly, the flight buffer and its sender, and
// retransmission. A datagram connection owns one; its subclass creates it
// before the first message is queued.
class DtlsTransport {
 public:
  virtual ~DtlsTransport() {}
  // Replay window of the epoch: false when the record is to be dropped (the
  // drop is logged here).
  virtual bool checkReplay(uint16_t epoch, uint64_t seq) = 0;
  // Marks the number as seen in the epoch's window.
  virtual void markSeen(uint16_t epoch, uint64_t seq) = 0;
  // Payload of a plaintext or decrypted handshake record.
  virtual void handshakeRecord(const uint8_t* payload, size_t n) = 0;
  // A whole handshake message (12-byte header and body) or the
  // ChangeCipherSpec byte joins the current flight; recordVersion is the
  // version for its record headers.
  virtual void queueFlightRecord(uint8_t type, const uint8_t* data, size_t n, uint16_t recordVersion) = 0;
  // Sends (or resends) the flight.
  virtual void sendFlight() = 0;
  // The peer has our last flight (an application-data record arrived).
  virtual void discardFlight() = 0;
  // Next write sequence number of the epoch (0 or 1); increments it.
  virtual uint64_t nextWriteSeq(uint16_t epoch) = 0;
  virtual void resetFlight() = 0;
  virtual uint32_t retransmitDeadline() const = 0;
  virtual void onRetransmitTimer() = 0;
};

// Set to true by ~TlsConnection while a guard is active, so that code that
// calls out (callbacks) can tell that the connection is gone. Guards nest.
class DestroyGuard {
 public:
  explicit DestroyGuard(TlsConnection& c);
  ~DestroyGuard();
  bool destroyed() const { return mDestroyed; }

 private:
  TlsConnection* mConn;
  bool* mPrev;
  bool mDestroyed = false;
};

class TlsConnection {
 public:
  enum Side { CLIENT = 0, SERVER = 1 };
  // A run of encrypted bytes to put on the socket.
  typedef function<void(const uint8_t*, size_t)> OutputCallback;
  // A run of decrypted application data.
  typedef function<void(const uint8_t*, size_t)> DataCallback;

  TlsConnection(Side side, std::shared_ptr<const TlsConfig> conf, OutputCallback out, DataCallback data);
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  virtual ~TlsConnection();

  // Received encrypted bytes (stream: any run; datagram: one datagram).
  // On a stream connection the runs handed to the data callback stay valid
  // until the next feed, inputRoom or the end of the connection.
  void feed(const uint8_t* data, size_t n);
  // Stream only: room for at least n received bytes at the end of the input
  // buffer, so that a socket read lands there without a copy; feedRoom then
  // processes the k bytes read into it as feed would.
  uint8_t* inputRoom(size_t n);
  void feedRoom(size_t k);
  // Application data: split into records of at most 16384 bytes, then
  // flushed. Nothing is sent for n == 0. False when the connection is closed
  // or not yet established.
  bool sendData(const uint8_t* data, size_t n);
  // DTLS retransmission (0 = no deadline; jiffies).
  uint32_t retransmitDeadline() const;
  void onRetransmitTimer();

  bool isDatagram() const { return conf->isDatagram(); }
  bool isServer() const { return side == SERVER; }
  // The text the relay shows: errorText when set, else the code's text.
  string errorString() const;

  // ---- state (read by the relay and the handshake code) ----
  const Side side;
  const std::shared_ptr<const TlsConfig> conf;
  uint16_t version = 0;         // written into outgoing record headers
  uint16_t offeredVersion = 0;  // what the client offered
  uint8_t clientRandom[32] = {};
  uint8_t serverRandom[32] = {};
  uint8_t masterSecret[48] = {};
  CipherSuite suite = {};
  KeyMaterial keys;
  std::unique_ptr<TlsPrf> prf;
  std::unique_ptr<RecordCipher> readCipher, writeCipher;
  bool writeEncrypted = false;
  bool readEncrypted = false;
  bool established = false;
  bool closed = false;
  uint32_t errorCode = 0;
  string errorText;
  unsigned warningCount = 0;
  uint64_t readSeq = 0;   // TLS read sequence number
  uint64_t writeSeq = 0;  // TLS write sequence number
  int handshakeState = 0;
  HandshakeBuffer transcript;
  std::unique_ptr<DtlsTransport> dtls;  // datagram connections only

  // Set by the destructor while a DestroyGuard is active.
  bool* destroyedFlag = nullptr;

  // ---- engine interface (handshake code, DTLS transport) ----

  // One whole handshake message (header and body). False after the
  // connection has sent an alert.
  virtual bool processHandshake(const uint8_t* msg, size_t n) = 0;
  virtual void processChangeCipherSpec() = 0;
  // Whether a handshake message of this type would be processed if it came
  // next (rather than refused as unexpected). Asked on a message's header,
  // so that nothing is buffered for a message that is refused anyway.
  virtual bool acceptsHandshake(uint8_t type) const {
    (void)type;
    return true;
  }

  // Accounts for the handshake bytes the connection holds now (TLS: the
  // message being reassembled; DTLS: all messages being reassembled). What
  // exceeds HANDSHAKE_ALLOWANCE comes from the configuration's pool; when
  // the pool has no room the connection ends with a fatal internal_error
  // alert and false is returned.
  bool holdHandshakeBytes(size_t n);

  // One complete record: header fields and the fragment, which is processed
  // in place (decrypted into the same bytes).
  void processRecord(uint8_t type, uint16_t epoch, uint64_t seq, uint8_t* fragment, size_t n);

  // Queues one handshake message (header included). recordVersion 0 uses
  // `version`. TLS: encrypted when writeEncrypted; DTLS: into the flight.
  // The message also enters the transcript unless addToTranscript is false.
  void queueHandshake(const uint8_t* msg, size_t n, bool addToTranscript = true, uint16_t recordVersion = 0);
  void queueHandshake(const vector<unsigned char>& msg, bool addToTranscript = true, uint16_t recordVersion = 0) {
    queueHandshake(msg.data(), msg.size(), addToTranscript, recordVersion);
  }
  // Sends the ChangeCipherSpec byte and sets writeEncrypted: what is queued
  // afterwards is protected (DTLS: the flight sender encrypts what follows it).
  void queueChangeCipherSpec();
  // Sends one alert (level from the description), sets closed, errorCode and
  // errorText, and flushes. Does nothing on a connection already closed.
  void sendAlert(uint8_t description, uint32_t code, const string& text = string());
  // Hands the output buffer to the output callback (DTLS with an empty
  // buffer: sends the flight).
  void flush();

  // Protects a record's payload and appends the fragment (explicit IV or
  // nonce, then the ciphertext) to out. DTLS: epoch 1 with the epoch-1 write
  // counter, whose value is returned in seqUsed. False when the cipher fails.
  bool encryptRecord(uint8_t type, const uint8_t* in, size_t n, vector<unsigned char>& out, uint64_t* seqUsed = nullptr);
  // Appends one record (header and fragment) to out with this connection's
  // header form.
  void appendRecord(vector<unsigned char>& out, uint8_t type, uint16_t recVersion, uint16_t epoch, uint64_t seq,
                    const uint8_t* fragment, size_t n) const;

  // Key schedule (key_material.cpp): master secret, key block, read and write
  // ciphers. keys.init must have run. False on an internal failure.
  bool deriveKeys(const uint8_t* premaster, size_t n);
  // PRF(master secret, label, transcript hash, 12 bytes).
  bool finishedVerifyData(const char* label, uint8_t out[12]);

  // Output buffer (encrypted bytes not yet handed to the callback).
  vector<unsigned char>& outputBuffer() { return mOut; }

 protected:
  OutputCallback mOutputCallback;
  DataCallback mDataCallback;

 private:
  void feedStream(const uint8_t* data, size_t n);
  // Processes the whole records of the input buffer.
  void processInput();
  // Drops the processed bytes in front of the input buffer.
  void compactInput();
  void feedDatagram(const uint8_t* data, size_t n);
  // Decrypts in place; returns the plaintext's offset through *plain and its
  // length, or -1 after handling the failure.
  long decryptRecord(uint8_t type, uint16_t epoch, uint64_t seq, uint8_t* fragment, size_t n, uint8_t** plain);
  void processAlert(const uint8_t* p, size_t n);
  void processHandshakeRecord(const uint8_t* p, size_t n);
  // Appends the payload as records of at most 16384 bytes (protected once
  // writeEncrypted is set); recVersion 0 uses `version` in the headers.
  bool sendPlainRecord(uint8_t type, const uint8_t* p, size_t n, uint16_t recVersion = 0);

  // Stream input buffer: processed bytes, then unprocessed ones up to mInEnd.
  // Not a vector: a socket read fills the room past mInEnd directly.
  std::unique_ptr<uint8_t[]> mIn;
  size_t mInSize = 0;           // room of mIn
  size_t mInStart = 0;          // first unprocessed byte of mIn
  size_t mInEnd = 0;            // end of the received bytes
  vector<unsigned char> mHsIn;  // handshake input buffer (TLS)
  vector<unsigned char> mOut;   // output buffer
  vector<unsigned char> mScratch;
  size_t mPoolHeld = 0;         // bytes taken from conf->handshakePool
  unsigned mEmptyRecords = 0;   // empty TLS records in a row
};

}  // namespace qtls
