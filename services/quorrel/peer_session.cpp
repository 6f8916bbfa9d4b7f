/*
 * Holds the sessions in one list, one per pair of our key and a peer's key, and carries each
 * through connection, object frames, disconnection and removal. Connections come in through the
 * `ConnSessions` object, whose `bind` leads to `Peer::init`; configuration comes in through
 * `peerChanged`, and both look sessions up in the same list. Each session keeps two cookies,
 * mirrored in its config item, and `init` compares them with the peer's to decide whether earlier
 * work still stands. Parsed frames and work lists go on to the exchange functions. A session is
 * deleted only by `tearDown`.
 */
#include "services/quorrel/peer_session.h"

#include <string.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/quorrel/conn.h"
#include "services/quorrel/exchange.h"
#include "services/quorrel/fields.h"
#include "services/quorrel/frame.h"
#include "services/quorrel/identity.h"
#include "services/quorrel/tables.h"
#include "services/quorrel/session_objects.h"
#include "services/quorrel/users.h"

namespace {
// Every session; few enough that a plain list does.
vector<Peer*> gPeers;
// Orders connections and uses of sessions.
uint64_t gSequence = 0;

string pairText(const unsigned char* ids) { return quorrel::hexOf(ids, 32) + "-" + quorrel::hexOf(ids + 32, 32); }

// Takes the first two key bytes, so a key starting 0x12 0x34 gives "peer-1234". Keys sharing those
// bytes get the same name; sessions are matched by the full pair instead.
string defaultName(const unsigned char* peerKey) { return "peer-" + quorrel::hexOf(peerKey, 2); }

// True when an active conn item names the key as its peer-id.
bool keyNamedByConn(const unsigned char* key) {
  if (!qt::connMan) return false;
  for (CfgItem* it : qt::connMan->items()) {
    if (it->inactive()) continue;
    const vector<unsigned char>* v = it->find(qf::CONN_PEER_ID);
    // The length test must come first: a stored value of another size would let memcmp read past
    // its end.
    if (v && v->size() == 32 && memcmp(v->data(), key, 32) == 0) return true;
  }
  return false;
}

bool contains(const vector<string>& list, const string& s) {
  for (const string& x : list)
    if (x == s) return true;
  return false;
}

class PeerSessions : public ConnSessions {
 public:
  // Looks the pair up without creating a session. A random cookie chosen here is not stored; it
  // becomes the session's own only when it comes back through `bind` as `sentCookie` and the
  // session has none.
  void initCookies(const unsigned char* ourKey, const unsigned char* peerKey, uint32_t& ours,
                   uint32_t& his) override {
    ours = his = 0;
    if (Peer* p = Peer::find(ourKey, peerKey)) {
      ours = p->ourCookie;
      his = p->hisCookie;
    }
    if (!ours) ours = randomCookie();
  }
  ConnPeer* bind(const unsigned char* ourKey, const unsigned char* peerKey, uint32_t sentCookie,
                 const unsigned char* body, size_t n, Conn* conn, const vector<string>& requests,
                 uint32_t* prevHisCookie, uint32_t& ourCookie, string& refusal) override {
    Peer* p = Peer::init(ourKey, peerKey, sentCookie, body, n, conn, requests, prevHisCookie, refusal);
    // On refusal `ourCookie` is left as it was and only `refusal` tells the caller why.
    if (p) ourCookie = p->ourCookie;
    return p;
  }
};

PeerSessions gSessions;
}  // namespace

ConnSessions* Peer::sessions() { return &gSessions; }

uint32_t randomCookie() {
  for (;;) {
    unsigned char b[4];
    // A failed fill or a zero value draws again, because 0 stands for "no cookie" throughout the
    // session code.
    if (!qcrypt::getDefaultRng().fill(b, 4)) continue;
    uint32_t v = quorrel::getBe32(b);
    if (v) return v;
  }
}

uint32_t cookieFromBytes(const vector<unsigned char>* v) {
  // Big-endian: stored bytes 00 00 01 02 read as 258. A missing field gives 0, which `init` takes
  // as a cookie not yet chosen.
  return v && v->size() == 4 ? quorrel::getBe32(v->data()) : 0;
}

vector<unsigned char> cookieBytes(uint32_t v) {
  vector<unsigned char> b;
  b.resize(4, 0);
  quorrel::putBe32(b.data(), v);
  return b;
}

Peer::Peer(const unsigned char* ourKey, const unsigned char* peerKey) {
  // `ids` is our key in bytes 0 to 31 and the peer's in 32 to 63; lookups, logs and the config
  // item rely on this order.
  memcpy(ids, ourKey, 32);
  memcpy(ids + 32, peerKey, 32);
  pendingTimer.setCallback([this] { exchangeDoPending(this); });
}

Peer::~Peer() {
  // The timer's callback captured a plain `this`, so it must not fire once the object is gone.
  pendingTimer.stop();
  sent.timer.stop();
}

Peer* Peer::find(const unsigned char* ourKey, const unsigned char* peerKey) {
  for (Peer* p : gPeers)
    if (memcmp(p->ids, ourKey, 32) == 0 && memcmp(p->ids + 32, peerKey, 32) == 0) return p;
  return nullptr;
}

void Peer::index() { gPeers.push_back(this); }

void Peer::unindex() {
  for (size_t i = 0; i < gPeers.size(); ++i)
    if (gPeers[i] == this) {
      gPeers.erase(gPeers.begin() + i);
      return;
    }
}

// All ones stands for a session without an item.
unsigned Peer::itemId() const { return item_ ? item_->id() : 0xffffffffu; }

bool Peer::trusted() const {
  // A planted item is inactive until its first update lands: an item made
  // for an unknown key is never trusted on the way to being disabled.
  if (item_ && !item_->inactive()) return true;
  return keyNamedByConn(ids + 32);
}

// A bound connection is not enough; it must also have reached the OK state.
bool Peer::connected() const { return conn_ && conn_->state() == Conn::OK; }

bool Peer::remoteAddr(Prfx& out) const {
  if (!conn_) return false;
  out = conn_->remote();
  return true;
}

// The private key stays with the connection code: it is never handed on.
bool Peer::privateKey(unsigned char out[32]) const { return false; }

void Peer::queueRemote(Remote* r, unsigned bits) { exchangeQueue(this, r, bits); }

void Peer::unqueueRemote(Remote* r) { exchangeUnqueue(this, r); }

void Peer::revokeRemote(Remote* r) { exchangeRevoke(this, r); }

// Saves the cookie in the item's configuration, from where `peerChanged` reads it back when it
// builds a session. The key pair is unchanged by this, so `peerChanged` leaves a live session
// alone if it runs for the update.
void Peer::storeCookie(zl::raw_id field, uint32_t v) {
  if (!item_) return;
  zl::message f;
  f.set(field, cookieBytes(v));
  qt::configUpdate(qt::peerMan, item_->id(), f);
}

void Peer::setConnected(bool on) {
  if (!item_) return;
  if (on) {
    zl::message f;
    f.set(qf::PEER_CONNECTED, true);
    qt::stateUpdate(qt::peerMan, item_, f);
  } else {
    // Disconnected is shown by the state field's absence, not by a stored false.
    qt::dropState(qt::peerMan, item_, vector<uint32_t>{cfg::tag(qf::PEER_CONNECTED)});
  }
}

void Peer::newOurCookie() {
  ourCookie = randomCookie();
  storeCookie(qf::PEER_OUR_COOKIE, ourCookie);
}

void Peer::fakeOurCookie() {
  // Changing our cookie while disconnected makes the next `init` see a mismatch: if ours goes from
  // 5 to 9 and the peer still reports 5, the session restarts. One change per disconnected spell
  // is enough, and `init` clears the flag.
  if (conn_ || faked_) return;
  faked_ = true;
  newOurCookie();
}

Peer* Peer::init(const unsigned char* ourKey, const unsigned char* peerKey, uint32_t sentCookie,
                 const unsigned char* body, size_t n, Conn* conn, const vector<string>& requests,
                 uint32_t* prevHisCookie, string& refusal) {
  unsigned char pair[64];
  memcpy(pair, ourKey, 32);
  memcpy(pair + 32, peerKey, 32);
  cout << "peerConnected: ids " << pairText(pair) << endl;
  Peer* p = find(ourKey, peerKey);
  if (!p) {
    p = new Peer(ourKey, peerKey);
    p->ourCookie = sentCookie ? sentCookie : randomCookie();
    p->index();
    if (qt::peerMan) {
      CfgItem* item = qt::peerMan->plant(false, p);
      // Must be set before the config update below: `peerChanged` finds this session by its keys
      // and rejects the item if `item_` is a different one.
      p->item_ = item;
      zl::message f;
      f.set(STD_REMOVED, 0u);
      f.set(qf::PEER_IDS, qt::pairMessage(p->ids));
      f.set(qf::PEER_OUR_COOKIE, cookieBytes(p->ourCookie));
      f.set(STD_NAME, defaultName(peerKey));
      // A key nobody configured may connect, but gets nothing until a user
      // enables its item.
      if (!keyNamedByConn(peerKey)) {
        f.set(STD_DISABLED, true);
        qt::peerMan->keepUnstored(item);
      }
      qt::configUpdate(qt::peerMan, item->id(), f);
      usersBind(p, item->id());
      // The new session has no connection yet and its `usedAt_` is still 0, so it would be the
      // first one dropped if it were not passed as the one to keep.
      boundUnknownItems(p);
    }
  }
  // The connection already bound wins; the newcomer is refused and the session stays as it was,
  // apart from anything set up above.
  if (p->conn_) {
    refusal = "already connected";
    return nullptr;
  }
  // An item made by a user has no cookie yet; an Init never carries 0.
  if (!p->ourCookie) {
    p->ourCookie = sentCookie ? sentCookie : randomCookie();
    p->storeCookie(qf::PEER_OUR_COOKIE, p->ourCookie);
  }
  // Has to be copied before the comparison below, which may overwrite it.
  if (prevHisCookie) *prevHisCookie = p->hisCookie;
  p->conn_ = conn;
  p->faked_ = false;
  p->connectedAt_ = p->usedAt_ = ++gSequence;
  uint32_t e4 = quorrel::readU32(quorrel::findEntry(body, n, quorrel::E_COOKIE));
  uint32_t e5 = quorrel::readU32(quorrel::findEntry(body, n, quorrel::E_PEER_COOKIE));
  p->name = quorrel::readText(quorrel::findEntry(body, n, quorrel::E_NAME));
  cout << "Peer::init: " << pairText(p->ids) << " name " << p->name << " our " << quorrel::hex8(p->ourCookie) << "/"
       << quorrel::hex8(e5) << " hiscookie " << quorrel::hex8(p->hisCookie) << "/" << quorrel::hex8(e4) << endl;
  // Both sides must agree on both values. With ours 7 and his 9, a body carrying cookie 9 and peer
  // cookie 7 continues the session; a peer cookie of 6 restarts the users. Only a change of his
  // cookie needs storing.
  if (p->ourCookie != e5 || p->hisCookie != e4) {
    cout << "Peer::init: restart" << endl;
    if (p->hisCookie != e4) {
      p->hisCookie = e4;
      p->storeCookie(qf::PEER_HIS_COOKIE, e4);
    }
    if (p->users) usersRestart(p);
  }
  p->setConnected(true);
  p->connUpdateParams(requests);
  exchangeConnected(p);
  if (!p->trusted()) p->capUntrusted();
  return p;
}

// Needs `conn_` set, since remote addresses are compared with this session's own. Each pass
// recounts and closes one connection, whose session then no longer counts, so the loop ends once
// both caps hold.
void Peer::capUntrusted() {
  for (;;) {
    Peer* oldest = nullptr;
    Peer* oldestHere = nullptr;
    unsigned all = 0, here = 0;
    for (Peer* p : gPeers) {
      if (!p->conn_ || p->trusted()) continue;
      ++all;
      bool same = p->conn_->remote() == conn_->remote();
      if (same) ++here;
      if (p == this) continue;
      if (!oldest || p->connectedAt_ < oldest->connectedAt_) oldest = p;
      if (same && (!oldestHere || p->connectedAt_ < oldestHere->connectedAt_)) oldestHere = p;
    }
    // This session is counted but cannot be picked. A fifth untrusted connection from one address
    // closes the oldest other one from there; failing that, a thirty-third in all closes the
    // oldest anywhere.
    Peer* victim = here > UNTRUSTED_PER_ADDRESS ? oldestHere : all > UNTRUSTED_TOTAL ? oldest : nullptr;
    if (!victim) return;
    cout << "Peer::capUntrusted: close " << pairText(victim->ids) << " from " << victim->conn_->remote() << endl;
    victim->dropConnection("too many untrusted sessions");
  }
}

void Peer::boundUnknownItems(Peer* keep) {
  for (;;) {
    unsigned n = 0;
    Peer* victim = nullptr;
    for (Peer* p : gPeers) {
      if (!p->item_ || !p->item_->unstored()) continue;
      ++n;
      if (p == keep || p->conn_) continue;
      if (!victim || p->usedAt_ < victim->usedAt_) victim = p;
    }
    // With 257 unstored items one is dropped. Connected sessions count but are passed over, so the
    // number can stay above the bound when no idle one is left.
    if (n <= UNKNOWN_ITEMS || !victim) return;
    cout << "Peer::boundUnknownItems: drop " << pairText(victim->ids) << endl;
    // Saved first because `tearDown` deletes the victim, while its item still has to be released.
    CfgItem* item = victim->item_;
    victim->tearDown();
    qt::releaseItem(qt::peerMan, item);
  }
}

// Rebuilds both work lists as the difference between what was requested and what is wanted now:
// from {a, b} to {b, c}, a is unrequested and c requested. Repeated names are entered once.
// `requested` itself is not changed here.
void Peer::connUpdateParams(const vector<string>& requests) {
  mustRequest.clear();
  mustUnrequest.clear();
  for (const string& r : requested)
    if (!contains(requests, r) && !contains(mustUnrequest, r)) {
      cout << "Peer::connUpdateParams: mustunreq " << r << endl;
      mustUnrequest.push_back(r);
    }
  for (const string& r : requests)
    if (!contains(requested, r) && !contains(mustRequest, r)) {
      cout << "Peer::connUpdateParams: mustreq " << r << endl;
      mustRequest.push_back(r);
    }
  if (!mustRequest.empty() || !mustUnrequest.empty()) exchangeSchedule(this);
}

void Peer::connDisconnected(const string& reason) {
  cout << "Peer::connDisconnected: " << reason << endl;
  // Cleared first, because `fakeOurCookie` does nothing while a connection is bound.
  conn_ = nullptr;
  usedAt_ = ++gSequence;
  setConnected(false);
  // Unfinished work leaves it open what the peer received, so the cookie is changed to force a
  // restart on the next connection. This is asked before the exchange is told of the
  // disconnection.
  if (exchangeBusy(this)) {
    cout << "peer::connDisconnected: have pending, fakeOurCookie" << endl;
    fakeOurCookie();
  }
  exchangeDisconnected(this);
}

void Peer::connRecvMsg(uint16_t cmd, uint64_t reqId, const unsigned char* body, size_t n) {
  quorrel::Entry c = quorrel::findEntry(body, n, quorrel::E_COOKIE);
  uint32_t v = quorrel::readU32(c);
  // An absent or zero cookie leaves the known one in place; a new one is stored before the frame
  // is handled.
  if (c.present && v && v != hisCookie) {
    cout << "Peer::connRecvMsg: hiscookie " << quorrel::hex8(hisCookie) << "->" << quorrel::hex8(v) << endl;
    hisCookie = v;
    storeCookie(qf::PEER_HIS_COOKIE, v);
  }
  ObjFrame f;
  f.cmd = cmd;
  f.reqId = reqId;
  quorrel::Entry e = quorrel::findEntry(body, n, quorrel::E_NAME);
  // The assignment inside the condition is intended: the flag keeps an absent entry distinct from
  // an empty one, here and for the fields below.
  if ((f.hasName = e.present)) f.name = quorrel::readText(e);
  e = quorrel::findEntry(body, n, quorrel::E_ERROR);
  if ((f.hasError = e.present)) f.error = quorrel::readText(e);
  e = quorrel::findEntry(body, n, quorrel::E_BLOB);
  if ((f.hasBlob = e.present)) f.blob = vector<unsigned char>(e.data, e.data + e.len);
  e = quorrel::findEntry(body, n, quorrel::E_PARAMS);
  if ((f.hasParams = e.present)) f.params = vector<unsigned char>(e.data, e.data + e.len);
  exchangeRecv(this, f);
}

// Each frame carries a new cookie, stored before sending. If ours goes from 5 to 6 and the frame
// is lost, the peer still reports 5 at the next Init and the mismatch restarts the session.
// Without a connection the frame is dropped and the cookie kept.
void Peer::sendObjFrame(const ObjFrame& f, bool reply) {
  if (!conn_) return;
  uint32_t old = ourCookie;
  newOurCookie();
  cout << (reply ? "Peer::replyMsg: ourcookie " : "Peer::sendMsg: ourcookie ") << quorrel::hex8(old) << "->"
       << quorrel::hex8(ourCookie) << endl;
  quorrel::FrameBuilder b;
  b.start(uint16_t(f.cmd), f.reqId);
  if (f.hasName) b.addText(quorrel::E_NAME, f.name);
  if (f.hasError) b.addText(quorrel::E_ERROR, f.error);
  if (f.hasBlob) b.add(quorrel::E_BLOB, f.blob.data(), f.blob.size());
  if (f.hasParams) b.add(quorrel::E_PARAMS, f.params.data(), f.params.size());
  b.addU32(quorrel::E_COOKIE, ourCookie);
  if (!b.finish()) {
    cout << "Peer::sendMsg: object too large" << endl;
    return;
  }
  conn_->send(b.take());
}

void Peer::dropConnection(const string& reason) {
  // A local copy is needed since `connDisconnected` clears `conn_`. The connection is unbound
  // before it is failed, so the session's side of the disconnection is run here directly.
  Conn* c = conn_;
  if (!c) return;
  c->unbindPeer();
  connDisconnected(reason);
  c->fail(reason);
}

void Peer::messageTimeout() { dropConnection("message timeout"); }

// Ends with `delete this`, so callers must not touch the session afterwards. The connected state
// is dropped while `item_` is still set, and the connection is failed without going through
// `connDisconnected`.
void Peer::tearDown() {
  if (item_) {
    setConnected(false);
    item_->detach();
    item_ = nullptr;
  }
  unindex();
  if (Conn* c = conn_) {
    conn_ = nullptr;
    c->unbindPeer();
    c->fail("configuration changed");
  }
  if (users) usersUnbind(this);
  pending.clear();
  pendingTimer.stop();
  sent.active = false;
  sent.timer.stop();
  delete this;
}

// Each `tearDown` takes its session off the list, which is what ends the loop.
void Peer::destroyAll() {
  while (!gPeers.empty()) gPeers.back()->tearDown();
}

// Works in steps: an item lacking our key or a name first gets them through a config update and
// the call returns; a session is built only by a call that finds both present.
void peerChanged(CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply) {
  unsigned char pair[64];
  qt::pairFromMessage(item->get(qf::PEER_IDS), pair);
  if (quorrel::allZero(pair + 32, 32)) {
    reply = zl::errorMsg(ERR_FAILED, "missing or invalid id");
    return;
  }
  zl::message update;
  if (quorrel::allZero(pair, 32)) {
    Identity* d = idGetDefaultLocal();
    if (d) memcpy(pair, d->pub, 32);
    identityUnref(d);
    update.set(qf::PEER_IDS, qt::pairMessage(pair));
  }
  if (!item->has(STD_NAME)) update.set(STD_NAME, defaultName(pair + 32));
  // A disabled item keeps its session (untrusted); only removal ends it.
  bool live = !item->removed();
  Peer* other = Peer::find(pair, pair + 32);
  // An item's own session does not count as a clash, and a removed item skips the test so that its
  // removal can go through.
  if (other && other->item_ != item && live) {
    reply = zl::errorMsg(ERR_FAILED, "id and local-id pair must be unique");
    return;
  }
  if (!update.empty()) {
    qt::configUpdate(m, item->id(), update);
    return;
  }
  Peer* s = static_cast<Peer*>(item->object());
  if (s) {
    // An edit that keeps the pair leaves the session, its cookies and its connection untouched. A
    // different pair ends the old session, and a new one is built below.
    if (live && memcmp(s->ids, pair, 64) == 0) return;
    s->tearDown();
  }
  if (!live) return;
  Peer* p = new Peer(pair, pair + 32);
  // Restoring both cookies lets the next `init` recognise a peer that still holds matching values
  // and avoid a restart; `requested` gives `connUpdateParams` its starting point.
  p->ourCookie = cookieFromBytes(item->config().find(qf::PEER_OUR_COOKIE));
  p->hisCookie = cookieFromBytes(item->config().find(qf::PEER_HIS_COOKIE));
  p->requested = item->get(qf::PEER_REQUESTED);
  p->index();
  item->attach(p);
  p->item_ = item;
  usersBind(p, item->id());
}
