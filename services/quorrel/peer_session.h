// Peer sessions: the lasting relation between one of our keys and one peer's
// key. A session outlives connections; it keeps both session cookies (stored
// in its `peer` item) that tell either side whether the other still holds
// what it was given, and the exchange's work lists (Session, exchange.h).
//
// Trust: a session whose item is disabled still comes up, but is not
// trusted (its REQUEST and APPLY are refused) unless a conn item names the
// peer's key as peer-id. Items made for an unknown key start disabled.
//
// Keys nobody approved are bounded: their sessions with a connection are
// capped per remote address and in all (the oldest connection closed first),
// and the items made for them stay out of the store until a user sets them,
// the least recently used dropped beyond a bound.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qbox/cfgman.h"
#include "services/quorrel/conn.h"
#include "services/quorrel/session.h"

class Peer : public Session, public ConnPeer {
 public:
  // The sessions as connections find them (handed to Conn::setSessions).
  static ConnSessions* sessions();

  // Connected sessions of unapproved keys per remote address and in all.
  static const unsigned UNTRUSTED_PER_ADDRESS = 4;
  static const unsigned UNTRUSTED_TOTAL = 32;
  // Items made for keys no user has taken up.
  static const unsigned UNKNOWN_ITEMS = 256;

  // The session of the pair, or null.
  static Peer* find(const unsigned char* ourKey, const unsigned char* peerKey);

  // A connection completed the Init exchange. Returns the bound session, or
  // null with `refusal` set. `prevHisCookie` (when not null) gets the
  // session's his-cookie as it was before this Init.
  static Peer* init(const unsigned char* ourKey, const unsigned char* peerKey, uint32_t sentCookie,
                    const unsigned char* body, size_t n, Conn* conn, const vector<string>& requests,
                    uint32_t* prevHisCookie, string& refusal);

  // --- ConnPeer ---
  void connDisconnected(const string& reason) override;
  // Cookie tracking, then the object exchange.
  void connRecvMsg(uint16_t cmd, uint64_t reqId, const unsigned char* body, size_t n) override;
  void connUpdateParams(const vector<string>& requests) override;

  // --- Session ---
  unsigned itemId() const override;
  bool trusted() const override;
  bool connected() const override;
  void sendObjFrame(const ObjFrame& f, bool reply) override;
  void messageTimeout() override;
  void fakeOurCookie() override;
  bool remoteAddr(Prfx& out) const override;
  bool privateKey(unsigned char out[32]) const override;
  void queueRemote(Remote* r, unsigned bits) override;
  void unqueueRemote(Remote* r) override;
  void revokeRemote(Remote* r) override;

  Conn* conn() const { return conn_; }
  CfgItem* item() const { return item_; }

  // Removes every session (tests, shutdown); their connections are failed.
  static void destroyAll();

 private:
  friend void peerChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply);
  Peer(const unsigned char* ourKey, const unsigned char* peerKey);
  ~Peer() override;
  void index();
  void unindex();
  void tearDown();
  void newOurCookie();
  void storeCookie(zl::raw_id field, uint32_t v);
  void setConnected(bool on);
  // Unbinds the connection and fails it with `reason`.
  void dropConnection(const string& reason);
  // Closes the oldest connections of unapproved keys beyond the caps; this
  // session's own connection stays.
  void capUntrusted();
  // Drops the least recently used items beyond UNKNOWN_ITEMS that were made
  // for unknown keys and never set by a user; `keep` stays.
  static void boundUnknownItems(Peer* keep);

  CfgItem* item_ = nullptr;
  Conn* conn_ = nullptr;
  bool faked_ = false;
  uint64_t connectedAt_ = 0;  // order of the bound connection's arrival
  uint64_t usedAt_ = 0;       // last connection or disconnection
};

// The `peer` table's change callback.
void peerChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply);

// A fresh random session cookie (never 0), from the default random source.
uint32_t randomCookie();
// 4 stored bytes as a cookie; other lengths are 0.
uint32_t cookieFromBytes(const vector<unsigned char>* v);
vector<unsigned char> cookieBytes(uint32_t v);
