// One TCP connection to another peer-link service: handed to the TLS service
// (kestrad) for the handshake, then the Init exchange over the plain side,
// then the peer session's frames.
//
// States: NONE -> KEX (waiting for the TLS service) -> INIT (5 s for the
// Init exchange) -> OK -> CLOSING (a Close frame is going out; ends when it
// is written or after 1 s). A connection ends exactly once, through close(),
// which frees it.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/post.h"
#include "platform/qmsg/prfx.h"
#include "platform/qmsg/runner.h"
#include "services/quorrel/frame.h"
#include "services/quorrel/identity.h"
#include "services/quorrel/init.h"

class Conn;

class CfgItem;

// The session a connection is bound to once its Init exchange is done; the
// connection reports to it through these.
class ConnPeer {
 public:
  virtual ~ConnPeer() {}
  // The bound connection ended.
  virtual void connDisconnected(const string& reason) = 0;
  // A frame in state Ok.
  virtual void connRecvMsg(uint16_t cmd, uint64_t reqId, const unsigned char* body, size_t n) = 0;
  // A new list of names to request (the connection source's item changed).
  virtual void connUpdateParams(const vector<string>& requests) = 0;
};

// Where connections find their sessions; the session code supplies it
// (Conn::setSessions, at start).
class ConnSessions {
 public:
  virtual ~ConnSessions() {}
  // The cookies a connecting Init carries for the key pair: the session's
  // (a fresh one for ours when it has none yet), else a fresh one and 0.
  virtual void initCookies(const unsigned char* ourKey, const unsigned char* peerKey, uint32_t& ours,
                           uint32_t& his) = 0;
  // A connection completed the Init exchange. Returns the bound session with
  // its cookie in `ourCookie`, or null with `refusal` set. `prevHisCookie`
  // (when not null) gets the session's his-cookie as it was before this Init.
  virtual ConnPeer* bind(const unsigned char* ourKey, const unsigned char* peerKey, uint32_t sentCookie,
                         const unsigned char* body, size_t n, Conn* conn, const vector<string>& requests,
                         uint32_t* prevHisCookie, uint32_t& ourCookie, string& refusal) = 0;
};

// A connection source: the listener or connector of one active conn item.
class ConnSource {
 public:
  virtual ~ConnSource() {}
  // Can the running source take the item's new configuration? When so it
  // takes it (prefix, requests) and true comes back.
  virtual bool keep(CfgItem* item, const Identity* id) = 0;
  virtual void start() = 0;
  // Ends every connection of the source and frees it; no call reaches the
  // item afterwards.
  virtual void kill() = 0;
  // A connection of this source has ended.
  virtual void disconnected(Conn* c, const string& reason) = 0;
  // The item's `requests` (empty once the item is gone).
  virtual vector<string> requests() const = 0;
};

class Conn {
 public:
  enum State { NONE = 0, KEX = 1, INIT = 2, OK = 3, CLOSING = 4 };
  // Unsent output beyond this closes the connection.
  static const size_t SEND_LIMIT = 4u << 20;
  // Connections in KEX or INIT at once, over all sources (and addresses).
  static const unsigned HANDSHAKE_LIMIT = 64;

  // `peerKey`: 32 bytes, all zero on the listening side; `id`: one reference
  // is taken; `cert`: the certificate id for the listening side (0 = none).
  Conn(ConnSource* src, const Prfx& remote, bool server, const unsigned char* peerKey, Identity* id,
       unsigned cert);

  // Hands the TCP socket to the TLS service (the socket is ours no more).
  void start(int tcpFd);
  // Ends politely: in OK a Close frame with the reason goes out first.
  void fail(const string& reason);
  // Ends at once and frees the connection.
  void close(const string& reason);
  // Writes a whole frame (or queues it). False when the connection ended.
  bool send(const quorrel::Bytes& frame);

  State state() const { return state_; }
  bool server() const { return server_; }
  const Prfx& remote() const { return remote_; }
  const unsigned char* peerKey() const { return peerKey_; }
  const Identity* identity() const { return id_; }
  void forgetSource() { src_ = nullptr; }
  ConnPeer* peer() const { return peer_; }
  // The peer session lets go of the connection (it fails it next).
  void unbindPeer() { peer_ = nullptr; }

  // Where every connection finds its session (null: none is bound).
  static void setSessions(ConnSessions* s);

  // Connections in KEX or INIT now.
  static unsigned handshaking();
  // Makes room for one more handshake at the limit: the oldest listening-side
  // handshake of the remote address holding most of them is closed, so no
  // single source keeps the places from the others. False when there is
  // none to close.
  static bool dropBusiestSourceHandshake();

 private:
  ~Conn();
  void setState(State s);
  void onHandover(const zl::message& reply);
  void onFd(unsigned events);
  void onTimer();
  // False when the connection ended while handling the frame.
  bool handleFrame();
  void sendInit();
  void listeningInit(const unsigned char* body, size_t n);
  void connectingInit(const unsigned char* body, size_t n);
  bool flush();
  quorrel::Bytes versionBytes() const;

  ConnSource* src_;
  Prfx remote_;
  bool server_;
  unsigned char peerKey_[32];
  Identity* id_;
  unsigned cert_;
  int fd_ = -1;
  // The TCP socket while the TLS service has it: shut down when the
  // connection ends during the handshake, so the TLS service lets go too.
  int tcp_ = -1;
  zl::Post handover_;
  uint32_t sentCookie_ = 0;
  ConnPeer* peer_ = nullptr;
  State state_ = NONE;
  zl::Timer timer_;
  string reason_;
  quorrel::Bytes out_;
  size_t outOff_ = 0;
  quorrel::FrameReader in_;
  quorrel::TlsRandoms randoms_;
  bool closed_ = false;
  bool* alive_ = nullptr;  // cleared by close() while a callback runs
  static vector<Conn*> handshakes_;  // in KEX or INIT, oldest first
  static ConnSessions* sessions_;
};
