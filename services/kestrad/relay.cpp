// The relay's bus interface: session start, give-back and end, the
// certificate manager's notices, and the exit timer.
#include "services/kestrad/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/keys.h"

namespace kestrad {

namespace {
// The F_ ids are read from start requests, the R_ ids are set in replies, and CRL_SETTING is read
// from the certificate service's settings message.
constexpr zl::bool_id F_SERVER(1);
constexpr zl::u32_id F_CERT(2);
constexpr zl::string_id F_CIPHERS(3);
constexpr zl::bool_id F_VERIFY(4);
constexpr zl::addr6_id F_ADDRESS(5);
constexpr zl::message_id F_ON_SUCCESS(6);
constexpr zl::string_id F_NAME(7);
constexpr zl::bool_id F_DATAGRAM(8);
constexpr zl::u32_id F_VERIFY_MODE(9);
constexpr zl::bool_id F_FRAMING(9);
constexpr zl::bool_id F_NO_CRL(10);
constexpr zl::bool_id F_DETAILS(11);
constexpr zl::u32_id F_VERSION_MODE(14);
constexpr zl::string_id F_SERVER_NAME(15);
constexpr zl::string_id F_STORE_PATH(22);
constexpr zl::string_id F_ANCHORS(24);
constexpr zl::string_id F_SECOND(25);
constexpr zl::string_id R_SUBJECT(30);
constexpr zl::raw_id R_CLIENT_RANDOM(31);
constexpr zl::raw_id R_SERVER_RANDOM(32);
constexpr zl::raw_id R_MASTER(33);
constexpr zl::string_id R_VERSION(23);
constexpr zl::string_id R_SUITE(20);
constexpr zl::bool_id CRL_SETTING(2);

vector<unsigned> path2(unsigned a, unsigned b) {
  vector<unsigned> p;
  p.push_back(a);
  p.push_back(b);
  return p;
}

// Paths match only in full: {19, 1} equals neither {19} nor {19, 13}. Both the ownership of
// sessions and the sender check on notices rest on this.
bool samePath(const vector<unsigned>& a, const vector<unsigned>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

// A setting added to CtxKey has to be compared here too. Left out, two sessions that differ in it
// would share one context, and the second would run with the first one's value.
bool CtxKey::operator==(const CtxKey& o) const {
  return server == o.server && checkCrl == o.checkCrl && versionMode == o.versionMode && datagram == o.datagram &&
         verifyMode == o.verifyMode && certId == o.certId && cipherList == o.cipherList &&
         storePath == o.storePath && anchors == o.anchors;
}

SslCtx::~SslCtx() { cout << "~SslCtx()" << endl; }

Relay::Relay() : mIds(1, 0xfffffffe), mHandshakePool(new qtls::HandshakePool(HANDSHAKE_POOL)) {
  // Sessions hand out sockets, keys and session secrets: system callers only.
  set_policy(CMD_START_SESSION, zl::policies::SYSTEM);
  set_policy(CMD_GIVE_BACK, zl::policies::SYSTEM);
  set_policy(CMD_END_SESSION, zl::policies::SYSTEM);
  mExitT.setCallback([this]() { onExitTimeout(); });
}

// Sessions go before the caches because destroySession still answers pending requests and lowers
// the counts in their contexts. It erases the map entry itself, so the loop takes the first one
// until none is left.
Relay::~Relay() {
  while (!mSessions.empty()) destroySession(mSessions.begin()->second);
  mContexts.clear();
  mStores.clear();
}

zl::message Relay::cmdUnknown(const zl::message& req, unsigned cmd) {
  vector<unsigned> from = req.get(SYS_FROM);
  switch (cmd) {
    case CMD_START_SESSION:
      return startCommand(req);
    case CMD_GIVE_BACK:
      return giveBackCommand(req);
    case CMD_END_SESSION:
      return endCommand(req);
    case NOTICE_TRUST_STORE_CHANGED:
      // A notice counts only when its sender is exactly {19, 1}. From elsewhere it falls through
      // to the base class like an unknown command. CMD_NOTIFY is checked the same way against {19,
      // 13}.
      if (!samePath(from, path2(CERT_SERVICE, CERT_STORE_HANDLER))) break;
      reloadStores(req.get(STD_ID, 0));
      return zl::message();
    case CMD_NOTIFY:
      if (!samePath(from, path2(CERT_SERVICE, CERT_SETTINGS_HANDLER))) break;
      cout << "CRL settings changed " << endl;
      // A missing or empty list, or a first entry without the setting, leaves mCrlCheck as it was.
      // A new value reaches sessions through the key built in start(), so contexts already made
      // keep theirs.
      if (const vector<zl::message>* l = req.find(STD_LIST))
        if (!l->empty()) mCrlCheck = (*l)[0].get(CRL_SETTING, mCrlCheck);
      return zl::message();
    default:
      break;
  }
  return zl::Looper::cmdUnknown(req, cmd);
}

// The session of a request's STD_ID, when the request comes from the path
// that started it.
Session* Relay::sessionOf(const zl::message& req, bool* known) {
  *known = false;
  // A missing id, an unknown id and a session started from another path all give null. The
  // commands turn each into ERR_NOTFOUND, so a caller cannot tell a foreign session from one that
  // does not exist.
  const uint32_t* id = req.find(STD_ID);
  if (!id) return nullptr;
  map<uint32_t, Session*>::iterator it = mSessions.find(*id);
  if (it == mSessions.end()) return nullptr;
  if (!samePath(it->second->owner, req.get(SYS_FROM))) return nullptr;
  *known = true;
  return it->second;
}

zl::message Relay::startCommand(const zl::message& req) {
  // A request with an id restarts that session on the encrypted socket it already has. The command
  // returns no reply here: answerStart() or failStart() deals with the kept request.
  if (req.has(STD_ID)) {
    bool known;
    Session* s = sessionOf(req, &known);
    if (!s) return zl::errorMsg(ERR_NOTFOUND, "");
    string err = start(s, req, true);
    if (!err.empty()) failStart(s, err);
    return zl::Handler::noReply();
  }
  if (const zl::message* m = req.find(F_ON_SUCCESS)) {
    // The success message goes out as the caller's own: only to the
    // caller's service.
    vector<unsigned> to = m->get(SYS_TO);
    vector<unsigned> from = req.get(SYS_FROM);
    // Only the first path element is compared: a caller at {50, 3} may name {50, 9} but not {51,
    // 3}. The descriptor is closed here because start(), which would take it over, is not reached.
    if (to.empty() || from.empty() || to[0] != from[0]) {
      if (const uint32_t* fd = req.find(SYS_FD)) close(int(*fd));
      return zl::errorMsg(ERR_INVALID, "");
    }
  }
  // Noted before the session is added, since the map tells nothing about it afterwards.
  bool wasEmpty = mSessions.empty();
  // Comes before start() so that mCrlCheck holds the current setting when the context key is built
  // from it.
  if (wasEmpty && !mSubscribed) subscribeOnce();
  uint32_t id = mIds.alloc();
  if (id == zl::Allocator::NONE) {
    if (const uint32_t* fd = req.find(SYS_FD)) close(int(*fd));
    return zl::failedMsg("internal error");
  }
  cout << "allocated id: " << id << "\n";
  Session* s = new Session(*this, id);
  s->owner = req.get(SYS_FROM);
  // The session must be in the map before start() runs: handshaking() counts from the map, and a
  // failed start ends in destroySession(), which erases the entry it finds there.
  mSessions[id] = s;
  string err = start(s, req, false);
  if (!err.empty())
    failStart(s, err);
  else if (req.get(F_SERVER, false) && !s->datagram)
    // The ClientHello is usually there already: answered now, not after
    // another pass of the loop.
    s->onEncryptedSocket(s->encFd, zl::ThinRunner::READ);
  // If the start failed at once, the map is empty again and destroySession() has just started the
  // exit timer, so that timer is left running.
  if (wasEmpty && !mSessions.empty()) {
    mExitT.stop();
    setupLeave(0);
  }
  return zl::Handler::noReply();
}

void Relay::failStart(Session* s, const string& text) {
  cout << "ERROR: " << text << endl;
  // A start with a success message gets no failure reply. The flag is cleared next, or
  // destroySession() would answer the same request a second time with "internal error".
  if (s->replyPending && !s->kept.has(F_ON_SUCCESS)) replyMessage(s->kept, zl::failedMsg(text));
  s->replyPending = false;
  destroySession(s);
}

// On failure the session is left half set up, and the caller passes the text to failStart(), which
// cleans up whatever exists by then.
string Relay::start(Session* s, const zl::message& req, bool restart) {
  cout << s->prefix() << "start restart=" << (restart ? 1 : 0) << "\n";
  s->kept = req;
  s->replyPending = true;
  s->closing = false;
  if (restart) {
    s->plainOut.clear();
    s->encOut.clear();
    s->conn.reset();
    if (s->ctx) {
      // The old context loses this session before the pointer is dropped. Otherwise its count
      // would never return to 0 and findContext() could not discard it as idle.
      --s->ctx->sessions;
      s->ctx.reset();
    }
  } else {
    int fd = zl::takeFd(req);
    if (fd < 0) return "no fd provided";
    s->encFd = fd;
    int on = 1;
    if (ioctl(s->encFd, FIONBIO, &on) < 0) cout << "FIONBIO: " << strerror(errno) << endl;
  }
  s->plainFlags = 0;
  if (s->plainFd >= 0) {
    // Taken off the loop before it is closed, because the kernel may give the same descriptor
    // number to the next socket opened.
    runner().removeSocket(s->plainFd);
    close(s->plainFd);
    s->plainFd = -1;
  }
  if (s->callerFd >= 0) {
    close(s->callerFd);
    s->callerFd = -1;
  }

  CtxKey key;
  key.server = req.get(F_SERVER, false);
  // The request can switch the CRL check off but not on: without F_NO_CRL the service-wide setting
  // applies.
  key.checkCrl = req.get(F_NO_CRL, false) ? false : mCrlCheck;
  key.versionMode = req.get(F_VERSION_MODE, 0);
  key.datagram = req.get(F_DATAGRAM, false);
  // The explicit mode wins over the plain flag and is renumbered: 0 stays 0, 2 becomes 1, and
  // other values such as 1 become 2. Without it, F_VERIFY gives 1 when true and 0 when false.
  if (const uint32_t* v = req.find(F_VERIFY_MODE))
    key.verifyMode = *v == 0 ? 0 : (*v == 2 ? 1 : 2);
  else
    key.verifyMode = req.get(F_VERIFY, false) ? 1 : 0;
  key.certId = req.get(F_CERT, 0);
  key.cipherList = req.get(F_CIPHERS);
  key.storePath = req.get(F_STORE_PATH);
  key.anchors = req.get(F_ANCHORS);

  s->datagram = key.datagram;
  // Item framing is for streams; a datagram session ignores the request for it.
  s->framing = req.get(F_FRAMING, false) && !key.datagram;
  s->encItem.reset();
  s->plainItem.reset();
  s->plainBody.clear();
  s->plainOut.setDatagram(s->datagram);
  s->encOut.setDatagram(s->datagram);
  s->details = req.get(F_DETAILS, false);

  string err = findContext(s, key);
  if (!err.empty()) return err;

  // Paired with the decrements in destroySession() and in a restart, which both go by s->ctx. A
  // failed findContext() leaves that null, so nothing is counted on either side.
  ++s->ctx->sessions;
  qtls::TlsConnection::OutputCallback out = [s](const uint8_t* p, size_t n) { s->outputCallback(p, n); };
  qtls::TlsConnection::DataCallback data = [s](const uint8_t* p, size_t n) { s->dataCallback(p, n); };
  // This session is already counted, as its replyPending is set. With 255 others in handshake the
  // count is 256 and it goes on; with 256 others it is 257 and it is refused.
  if (handshaking() > MAX_HANDSHAKING) {
    // A server tells its peer with a fatal alert; a client has sent nothing
    // yet and just does not start.
    if (key.server) {
      s->conn = makeConnection(true, s->ctx->config, string(), string(), IPAddr6(), string(), out, data);
      if (s->conn) s->conn->sendAlert(qtls::ALERT_INTERNAL_ERROR, qtls::TLS_ERR_INTERNAL);
    }
    return "too many handshakes in progress";
  }
  int sp[2];
  // A datagram pair keeps message boundaries on the plain side as well. SOCK_NONBLOCK applies to
  // both ends, so the end handed to the caller is non-blocking too.
  if (socketpair(AF_UNIX, (s->datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) {
    cout << "socketpair: " << strerror(errno) << endl;
    return "socketpair failed";
  }
  s->plainFd = sp[0];
  s->callerFd = sp[1];
  // Watch the encrypted socket before the ClientHello goes out, so that
  // output the socket does not take at once is flushed by the loop.
  runner().addSocket(s->encFd, zl::ThinRunner::READ,
                     [s](int fd, unsigned ev) { s->onEncryptedSocket(fd, ev); });
  s->encFlags = zl::ThinRunner::READ;
  s->conn = makeConnection(key.server, s->ctx->config, req.get(F_NAME), req.get(F_SECOND),
                           req.get(F_ADDRESS), req.get(F_SERVER_NAME), out, data);
  if (!s->conn) return "internal error";
  // Bounds the wait for the peer to 30 s; answerStart() stops the timer.
  s->handshakeT.start(HANDSHAKE_TICKS);
  s->afterFeed();
  return string();
}

string Relay::findContext(Session* s, const CtxKey& key) {
  for (size_t i = 0; i < mContexts.size(); ++i) {
    if (!(mContexts[i]->key == key)) continue;
    std::shared_ptr<SslCtx> c = mContexts[i];
    cout << "CTX found. sessions: " << c->sessions << "\n";
    // Moved to the back to keep the list in order of use. The copy in c keeps the context alive
    // while the list lets go of it.
    mContexts.erase(mContexts.begin() + i);
    mContexts.push_back(c);
    s->ctx = c;
    return string();
  }
  cout << "CTX not found" << endl;
  std::shared_ptr<SslCtx> c;
  string err = makeContext(key, c);
  if (!err.empty()) return err;
  mContexts.push_back(c);
  // With 11 contexts the loop visits indexes 9 down to 0. Index 10, the new one, has to be skipped
  // because its count is still 0 until start() raises it. Going downwards, an erase does not shift
  // entries still to be visited. Contexts in use stay, so the list can remain longer than 10.
  if (mContexts.size() > 10) {
    // Drop the idle contexts; the new one stays.
    for (size_t i = mContexts.size() - 1; i-- > 0;)
      if (mContexts[i]->sessions == 0) mContexts.erase(mContexts.begin() + i);
  }
  s->ctx = c;
  return string();
}

size_t Relay::handshaking() const {
  size_t n = 0;
  for (map<uint32_t, Session*>::const_iterator it = mSessions.begin(); it != mSessions.end(); ++it)
    if (it->second->replyPending) ++n;
  return n;
}

// Completes the start: the caller gets its end of the socket pair, either in a reply with the
// session id or in the success message it supplied, which carries neither the id nor the details.
void Relay::answerStart(Session* s) {
  s->replyPending = false;
  s->handshakeT.stop();
  const qcrypt::X509Certificate* peer = peerCertificate(*s->conn);
  zl::message reply;
  bool oneWay = false;
  if (const zl::message* m = s->kept.find(F_ON_SUCCESS)) {
    reply = *m;
    oneWay = true;
    // The message travels with the caller's rights, not this service's.
    reply.remove(SYS_POLICY);
    reply.remove(SYS_USER);
    reply.remove(SYS_IDENTITY);
    // A field the request did not carry stays absent from the message, even if the caller had put
    // one into it.
    if (const uint32_t* pol = s->kept.find(SYS_POLICY)) reply.set(SYS_POLICY, *pol);
    if (const string* u = s->kept.find(SYS_USER)) reply.set(SYS_USER, *u);
    if (const uint32_t* idn = s->kept.find(SYS_IDENTITY)) reply.set(SYS_IDENTITY, *idn);
  } else {
    reply.set(STD_ID, s->id);
    if (s->details) {
      const qtls::TlsConnection& c = *s->conn;
      // Both randoms are 32 bytes and the master secret 48. They leave the process only for a
      // caller that asked for details.
      reply.set(R_CLIENT_RANDOM, vector<unsigned char>(c.clientRandom, c.clientRandom + 32));
      reply.set(R_SERVER_RANDOM, vector<unsigned char>(c.serverRandom, c.serverRandom + 32));
      reply.set(R_MASTER, vector<unsigned char>(c.masterSecret, c.masterSecret + 48));
      reply.set(R_VERSION, qtls::versionName(c.version));
      reply.set(R_SUITE, qtls::cipherSuiteName(c.suite));
    }
  }
  reply.set(SYS_FD, uint32_t(s->callerFd));
  // Without a peer certificate the subject is left unset rather than sent empty.
  if (peer) reply.set(R_SUBJECT, peer->subject().commonName());
  if (oneWay)
    sendMessage(reply);
  else
    replyMessage(s->kept, reply);
  // Runs after the send, so that this message's copy of the master secret is overwritten before
  // its memory is freed.
  if (vector<unsigned char>* ms = reply.find(R_MASTER)) qtls::secureWipe(ms->data(), ms->size());
  // The bus passed a copy of the descriptor: the caller's end is theirs now.
  close(s->callerFd);
  s->callerFd = -1;
  s->kept = zl::message();
}

zl::message Relay::giveBackCommand(const zl::message& req) {
  bool known;
  Session* s = sessionOf(req, &known);
  if (!s) return zl::errorMsg(ERR_NOTFOUND, "");
  // The first request stays in kept and is the one that gets answered; storing the second would
  // lose it. Hence this check comes before kept is replaced.
  if (s->givebackPending) {
    cout << s->prefix() << "giveBack: already pulledAway???" << endl;
    return zl::Handler::noReply();
  }
  // Still starting: the start request is the one to answer first.
  if (s->replyPending) return zl::errorMsg(ERR_FAILED, "");
  cout << s->prefix() << "giveBack" << endl;
  s->kept = req;
  s->givebackPending = true;
  s->activity = true;
  // The state is not handed over inside this call: the timer, started with 0, leaves that to the
  // loop, and the reply follows later.
  s->givebackT.start(0);
  return zl::Handler::noReply();
}

zl::message Relay::endCommand(const zl::message& req) {
  bool known;
  Session* s = sessionOf(req, &known);
  if (!s) return zl::errorMsg(ERR_NOTFOUND, "");
  // A start or give-back still waiting is failed inside this call, before the end request gets its
  // own empty reply. The session pointer is dead afterwards.
  destroySession(s);
  return zl::message();
}

// Replies go out first, while the session still holds the request they answer. The pointer is
// invalid on return, so callers must not touch the session again.
void Relay::destroySession(Session* s) {
  cout << s->prefix() << "Session::destroy" << "\n";
  if (s->replyPending) {
    s->replyPending = false;
    if (!s->kept.has(F_ON_SUCCESS)) replyMessage(s->kept, zl::failedMsg("internal error"));
  }
  if (s->givebackPending) {
    s->givebackPending = false;
    s->givebackT.stop();
    replyMessage(s->kept, zl::errorMsg(ERR_FAILED, ""));
  }
  s->closeSockets();
  cout << s->prefix() << "~Session" << "\n";
  cout << "sessionDead: " << s->id << "\n";
  if (s->ctx) --s->ctx->sessions;
  // The entry has to exist, since erasing the end iterator is undefined. The id is released after
  // it, so a new session cannot be given a number still in the map.
  mSessions.erase(mSessions.find(s->id));
  mIds.free(s->id);
  delete s;
  // The last session to go starts a 1 s wait. A session that starts within it stops the timer and
  // finds the contexts and stores still cached.
  if (mSessions.empty()) mExitT.start(EXIT_TICKS);
}

void Relay::subscribeOnce() {
  mSubscribed = true;
  // Subscribing comes before reading the setting: a change between the two then arrives as a
  // notice instead of being missed.
  subscribe(path2(CERT_SERVICE, CERT_STORE_HANDLER), NOTICE_TRUST_STORE_CHANGED);
  subscribe(path2(CERT_SERVICE, CERT_SETTINGS_HANDLER), CMD_NOTIFY);
  zl::message m;
  m.set(SYS_TO, path2(CERT_SERVICE, CERT_SETTINGS_HANDLER));
  zl::message r = exchangeCmd(m, CMD_GET, EXCHANGE_TIMEOUT_MS);
  // On an error or a timeout the previous value stands, which is true in a fresh process.
  if (!zl::isError(r)) mCrlCheck = r.get(CRL_SETTING, mCrlCheck);
}

void Relay::reloadStores(uint32_t epoch) {
  cout << "trust chain updated 0x" << ::s("%x", epoch) << endl;
  // Each store is refilled in place rather than replaced, so whoever shares the pointer sees the
  // new content. One that fails to load is logged and the loop goes on to the next.
  for (map<string, std::shared_ptr<qtls::TrustStore>>::iterator it = mStores.begin(); it != mStores.end(); ++it) {
    it->second->clear();
    if (!qtls::loadTrustStore(*it->second, it->first)) cout << "[ERR] couldn't reload cert store" << endl;
  }
}

void Relay::onExitTimeout() {
  cout << "onExitTimeout. sessions: " << unsigned(mSessions.size()) << endl;
  mExitT.stop();
  // The timer may fire although a session exists again; the caches and subscriptions then stay.
  if (!mSessions.empty()) return;
  if (mSubscribed) {
    // Cleared so that the next first session subscribes again and reads the CRL setting afresh.
    mSubscribed = false;
    unsubscribe(path2(CERT_SERVICE, CERT_STORE_HANDLER), NOTICE_TRUST_STORE_CHANGED);
    unsubscribe(path2(CERT_SERVICE, CERT_SETTINGS_HANDLER), CMD_NOTIFY);
  }
  mContexts.clear();
  // Once unsubscribed, no notice would refresh these stores, so keeping them could serve outdated
  // certificates to a later session.
  mStores.clear();
  setupLeave(1);
}

}  // namespace kestrad
