// The TLS relay service at [12]: starts TLS and DTLS sessions on sockets
// that other services hand over, relays the plain side over a local socket
// pair, hands a session's socket back with its record state, and ends
// sessions. TLS contexts (certificate, key, suites, trust store) are shared
// by sessions with the same settings; trust stores are shared by directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/allocator.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/truststore.h"

namespace kestrad {

enum : unsigned {
  CMD_START_SESSION = 1,
  CMD_GIVE_BACK = 2,
  CMD_END_SESSION = 3,
  NOTICE_TRUST_STORE_CHANGED = 0x120005,
  CERT_SERVICE = 19,
  CERT_STORE_HANDLER = 1,
  CERT_SETTINGS_HANDLER = 13,
  CERT_CMD_KEY_FOR_CALLER = 3,
  EXCHANGE_TIMEOUT_MS = 6000,
  HANDSHAKE_TICKS = 3000,  // 30 s
  EXIT_TICKS = 100,        // 1 s
};

enum : size_t {
  READ_BLOCK = 16384,
  ENC_READ_BLOCK = 65536,       // one encrypted stream read (several records)
  // A relayed stream whose reads keep filling their room reads more at a
  // time, up to this, and its plain socket queues up to four reads: a bulk
  // transfer then costs fewer reads, writes and wake-ups of both processes.
  MAX_ENC_READ = 1 << 18,
  DATAGRAM_READ = 0x4800,       // a whole datagram of the largest record
  ITEM_HEADER = 8,
  MAX_PLAIN_SEND = 16000,       // one engine send
  PENDING_LIMIT = 256 * 1024,   // stop reading the other side above this
  MAX_PENDING_DATAGRAMS = 256,
  // Bounds of what peers that have not finished a handshake can make the
  // process hold: sessions in handshake, and the pool for handshake
  // messages beyond a ClientHello's size (large certificate chains).
  MAX_HANDSHAKING = 256,
  HANDSHAKE_POOL = 4 << 20,
};

// The settings that decide whether two sessions share a context.
struct CtxKey {
  bool server = false;
  bool checkCrl = true;
  uint32_t versionMode = 0;
  bool datagram = false;
  uint32_t verifyMode = 0;
  uint32_t certId = 0;
  string cipherList;
  string storePath;
  string anchors;
  bool operator==(const CtxKey& o) const;
};

struct SslCtx {
  CtxKey key;
  std::shared_ptr<qtls::TlsConfig> config;
  unsigned sessions = 0;
  ~SslCtx();
};

// Bytes (stream) or whole datagrams waiting for a socket to take them.
class PendingOutput {
 public:
  explicit PendingOutput(bool datagram = false) : mDatagram(datagram) {}
  void setDatagram(bool d) { mDatagram = d; }
  bool empty() const { return mDatagram ? mGrams.empty() : mStart == mBytes.size(); }
  size_t size() const;
  void append(const uint8_t* p, size_t n);
  // Writes what the socket takes; false on a write error.
  bool flush(int fd);
  void clear();

 private:
  bool mDatagram;
  vector<unsigned char> mBytes;
  size_t mStart = 0;
  vector<vector<unsigned char>> mGrams;
  size_t mGramBytes = 0;
};

// What a socket handler collects for one side, written with one writev at
// its end: copied bytes, and runs of bytes that stay where they are until
// then (the engine's decrypted input), so that the bulk of a download is not
// copied on its way to the socket.
class OutputBatch {
 public:
  bool empty() const { return mBytes == 0; }
  size_t size() const { return mBytes; }
  void copy(const uint8_t* p, size_t n);
  // p must stay valid and unchanged until the batch is written or cleared.
  void refer(const uint8_t* p, size_t n);
  // Writes from the start what fd takes: the count written (0 when the
  // socket is full), or -1 on a write error.
  long write(int fd) const;
  // Calls f(p, n) for the bytes from offset on, in order.
  template <class F>
  void eachFrom(size_t offset, F f) const {
    size_t copied = 0;
    for (const Run& r : mRuns) {
      const uint8_t* p = r.p ? r.p : mCopied.data() + copied;
      if (!r.p) copied += r.n;
      if (offset >= r.n) {
        offset -= r.n;
        continue;
      }
      f(p + offset, r.n - offset);
      offset = 0;
    }
  }
  void clear();
  void swap(OutputBatch& o);

 private:
  struct Run {
    const uint8_t* p;  // null: the next n bytes of mCopied
    size_t n;
  };
  vector<Run> mRuns;
  vector<unsigned char> mCopied;
  size_t mBytes = 0;
};

// Reader of the 8-byte item framing: {type u32 = 0, length u32 != 0}, body.
struct ItemReader {
  bool inHeader = true;
  uint32_t wanted = ITEM_HEADER;
  uint8_t header[ITEM_HEADER] = {};
  bool idle() const { return inHeader && wanted == ITEM_HEADER; }
  void reset() {
    inHeader = true;
    wanted = ITEM_HEADER;
  }
};

class Relay;

class Session {
 public:
  Session(Relay& relay, uint32_t id);
  ~Session();

  Relay& relay;
  uint32_t id;
  int plainFd = -1;
  int callerFd = -1;
  int encFd = -1;
  std::shared_ptr<SslCtx> ctx;
  std::unique_ptr<qtls::TlsConnection> conn;
  PendingOutput plainOut, encOut;
  bool replyPending = true;
  bool encClosed = false;
  bool closing = false;  // plain side gone: close_notify is being written
  zl::Timer handshakeT, deferredEndT, retransmitT, givebackT;
  bool details = false;
  zl::message kept;
  vector<unsigned> owner;  // caller path that started the session
  bool framing = false;
  bool datagram = false;
  ItemReader encItem, plainItem;
  vector<unsigned char> plainBody;  // one item's body, at most MAX_PLAIN_SEND at a time
  size_t plainBodyLen = 0;
  unsigned encFlags = 0, plainFlags = 0;  // what the loop watches (0 = not watched)
  bool givebackPending = false;
  bool activity = false;
  // While a socket handler runs (stream sessions), what the engine hands
  // back collects here and goes out with one write at its end.
  bool batching = false;
  // Set while the engine processes a read into its own buffer: the data it
  // hands back stays there until the batch is written, and is referred to
  // rather than copied.
  bool referData = false;
  size_t encRead = ENC_READ_BLOCK;  // the next relayed stream read
  size_t plainSndbuf = 0;           // what the plain socket was raised to (0: the default)
  OutputBatch encBatch, plainBatch;

  // "(pid:0xid) ", made once.
  const string& prefix() const;
  mutable string mPrefix;
  // Sockets and engine callbacks (relay_session.cpp).
  void onEncryptedSocket(int fd, unsigned events);
  void onPlainSocket(int fd, unsigned events);
  void handleEncryptedSocket(unsigned events);
  void handlePlainSocket(unsigned events);
  void outputCallback(const uint8_t* p, size_t n);
  // Writes what the handler collected (one write per side), then updates
  // what the loop watches.
  void flushBatch();
  void dataCallback(const uint8_t* p, size_t n);
  // Engine input; false when the session is gone afterwards.
  bool feedEncrypted(const uint8_t* p, size_t n);
  bool afterFeed();
  // True when a whole block came (the socket may have more).
  bool readEncrypted();
  // After a relayed read of n into a room of want: the next read's size.
  void adaptRead(size_t n, size_t want);
  bool readPlain();
  void readPlainChunked();
  // False when the session is gone afterwards.
  bool encEnded();
  void writeTo(int fd, PendingOutput& buf, const uint8_t* p, size_t n, bool plain);
  // A collected batch: as writeTo, with the batch's bytes.
  void writeBatch(int fd, PendingOutput& buf, OutputBatch& b, bool plain);
  // What the caller sent before the plain socket failed still goes out.
  void drainPlainAfterFailure();
  void armRetransmit();
  void startRelaying();
  void watchSockets();
  void onGivebackPoll();
  zl::message giveBackState();
  // Plain side ended: close_notify, then the end once it has been written.
  void plainEnded();
  void closeSockets();
};

class Relay : public zl::Looper {
 public:
  Relay();
  ~Relay() override;

  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;

  // Ends a session: answers what it still owes, closes it and forgets it.
  void destroySession(Session* s);
  bool crlCheck() const { return mCrlCheck; }
  size_t contextCount() const { return mContexts.size(); }
  bool alive(uint32_t id) const { return mSessions.find(id) != mSessions.end(); }

 private:
  friend class Session;
  zl::message startCommand(const zl::message& req);
  zl::message giveBackCommand(const zl::message& req);
  zl::message endCommand(const zl::message& req);
  // Fails with a text, or "" on success (the reply comes later).
  string start(Session* s, const zl::message& req, bool restart);
  // Finds or makes the context of a request (relay_contexts.cpp).
  string findContext(Session* s, const CtxKey& key);
  string makeContext(const CtxKey& key, std::shared_ptr<SslCtx>& out);
  string fetchCertificate(uint32_t certId, qtls::TlsConfig& conf);
  std::shared_ptr<qtls::TrustStore> storeFor(const string& path, string& err);
  void subscribeOnce();
  void reloadStores(uint32_t epoch);
  void onExitTimeout();
  void answerStart(Session* s);
  void failStart(Session* s, const string& text);
  // Sessions whose handshake has not yet been answered.
  size_t handshaking() const;
  Session* sessionOf(const zl::message& req, bool* wrongOwner);

  zl::Allocator mIds;
  map<uint32_t, Session*> mSessions;
  map<string, std::shared_ptr<qtls::TrustStore>> mStores;
  std::shared_ptr<qtls::HandshakePool> mHandshakePool;  // shared by all contexts
  vector<std::shared_ptr<SslCtx>> mContexts;  // most recently used last
  zl::Timer mExitT;
  bool mSubscribed = false;
  bool mCrlCheck = true;
};

// Connection of the engine for a session (relay_engine.cpp).
std::unique_ptr<qtls::TlsConnection> makeConnection(bool server, std::shared_ptr<const qtls::TlsConfig> conf,
                                                    const string& name, const string& second,
                                                    const IPAddr6& address, const string& serverName,
                                                    qtls::TlsConnection::OutputCallback out,
                                                    qtls::TlsConnection::DataCallback data);
// The peer's leaf certificate, or null when it presented none.
const qcrypt::X509Certificate* peerCertificate(const qtls::TlsConnection& conn);
// The fixed finite-field group of DHE suites, for a server context.
void setServerDhGroup(qtls::TlsConfig& conf);

// readFD / writeFD: byte count, 0 when the call would block or was
// interrupted, -1 at end of file or on an error.
long readFD(int fd, void* buf, size_t n);
long writeFD(int fd, const void* buf, size_t n);

}  // namespace kestrad
