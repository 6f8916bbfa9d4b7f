// Session: the part of a peer session (class Peer of the session code) that
// the object exchange and the objects' tables use: the id pair, the cookies,
// the PeerUsers record, the exchange's work lists and the one outstanding
// request. The session code derives from it and supplies the connection
// operations and the remote objects' way into the exchange below; the
// tables reach the session only through these.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/prfx.h"
#include "platform/qmsg/runner.h"

struct PeerUsers;
class Remote;

// Largest frame body that is ever sent.
const unsigned OBJ_MAX_BODY = 65535;

// Commands and entry types are those of frame.h; request ids come from its
// nextRequestId().
//
// One object-exchange frame as the session hands it over (received) or
// sends it: header command and request id, and the entries the exchange
// uses. On sending, the entries go out in the order 1, 7, 8, 9 (each when
// present), followed by the session's entry 4 (cookie).
struct ObjFrame {
  unsigned cmd = 0;
  uint64_t reqId = 0;
  bool hasName = false;
  string name;  // entry 1
  bool hasError = false;
  string error;  // entry 7
  bool hasBlob = false;
  vector<unsigned char> blob;  // entry 8
  bool hasParams = false;
  vector<unsigned char> params;  // entry 9

  // Body length with the 8-byte cookie entry the session adds.
  unsigned bodyLength() const;
};

class Session {
 public:
  Session();
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- kept by the session code ---
  unsigned char ids[64];  // our public key, then the peer's
  PeerUsers* users = nullptr;  // set by usersBind
  uint32_t ourCookie = 0;
  uint32_t hisCookie = 0;
  string name;  // the peer's host name (logs only)

  // --- the exchange's work lists ---
  vector<string> mustRequest;
  vector<string> mustUnrequest;
  vector<string> requested;  // names the peer has granted
  vector<Remote*> pending;   // remote objects waiting to be sent
  zl::Timer pendingTimer;    // zero delay; runs exchangeDoPending

  // The one outstanding request.
  struct Sent {
    bool active = false;
    unsigned cmd = 0;
    uint64_t reqId = 0;
    function<void(const ObjFrame&)> handler;
    zl::Timer timer;  // 60 s
  } sent;

  // --- supplied by the session code ---
  // The session's `peer` item id (0xffffffff when none).
  virtual unsigned itemId() const = 0;
  // The peer may REQUEST and APPLY (its item is enabled, or a conn item names
  // its key as peer-id).
  virtual bool trusted() const = 0;
  // A connection in state Ok is bound.
  virtual bool connected() const = 0;
  // Sends f on the bound connection: the session replaces its cookie with a
  // fresh one first (printing "Peer::sendMsg: ourcookie " or, when `reply`,
  // "Peer::replyMsg: ourcookie " with both values, and scheduling the store
  // of our-cookie), then writes the frame with entry 4 = the new cookie. The
  // caller keeps f.bodyLength() <= OBJ_MAX_BODY.
  virtual void sendObjFrame(const ObjFrame& f, bool reply) = 0;
  // The outstanding request got no response in time: unbind the connection,
  // fail it with "message timeout" and run the session's disconnect path.
  virtual void messageTimeout() = 0;
  // Gives the session a fresh cookie unless already done while disconnected.
  virtual void fakeOurCookie() = 0;
  // Facts of the bound connection for install parameters; false without one.
  virtual bool remoteAddr(Prfx& out) const = 0;
  virtual bool privateKey(unsigned char out[32]) const = 0;

  // --- the remote objects' way into the exchange (the tables call these) ---
  // Queues a remote object for data and/or parameters (or fakes the
  // session's cookie when it has no connection).
  virtual void queueRemote(Remote* r, unsigned bits) = 0;
  // Takes a remote object off the queue.
  virtual void unqueueRemote(Remote* r) = 0;
  // Queues the REVOKE of a remote object whose item has gone; the object is
  // destroyed once the peer answers (or the connection ends).
  virtual void revokeRemote(Remote* r) = 0;
};
