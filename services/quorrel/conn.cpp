/*
 * Carries one peer connection from a raw TCP socket to message exchange. The socket goes to the
 * TLS service, which answers with a plain socket and the two TLS randoms; signed init messages
 * made with these randoms then identify the peers, and sessions_ supplies the ConnPeer that
 * receives later frames. The states run from KEX through INIT to OK, with CLOSING while a last
 * message drains. A Conn must be created with new, as close() deletes it, so code that may have
 * reached close() must not touch members until it knows the object still exists.
 */
#include "services/quorrel/conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/osversion.h"
#include "services/quorrel/tables.h"

namespace {
constexpr uint32_t TLS_SERVICE = 12;
constexpr uint32_t TLS_CMD_START = 1;
constexpr zl::bool_id TLS_SERVER(1);
constexpr zl::u32_id TLS_CERT(2);
constexpr zl::u32_id TLS_VERIFY_MODE(9);
constexpr zl::bool_id TLS_DETAILS(11);
constexpr zl::raw_id TLS_CLIENT_RANDOM(31);
constexpr zl::raw_id TLS_SERVER_RANDOM(32);
constexpr unsigned HANDOVER_TIMEOUT_MS = 60000;
constexpr unsigned INIT_TICKS = 500;
constexpr unsigned CLOSING_TICKS = 100;

string hostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf - 1) != 0) return string();
  buf[sizeof buf - 1] = 0;
  return string(buf);
}

bool inHandshake(Conn::State s) { return s == Conn::KEX || s == Conn::INIT; }
}  // namespace

vector<Conn*> Conn::handshakes_;
ConnSessions* Conn::sessions_ = nullptr;

void Conn::setSessions(ConnSessions* s) { sessions_ = s; }

unsigned Conn::handshaking() { return unsigned(handshakes_.size()); }

// Makes room by closing one listening handshake of the address that holds the most. handshakes_ is
// in order of start, so with A, B, A, B, A the counts are 3 and 2 and the first A goes; on a tie
// the address seen first loses. Connecting handshakes are left alone, and false means there was
// none to drop.
bool Conn::dropBusiestSourceHandshake() {
  Conn* victim = nullptr;
  unsigned most = 0;
  for (size_t i = 0; i < handshakes_.size(); ++i) {
    Conn* c = handshakes_[i];
    if (!c->server_) continue;
    unsigned n = 0;
    bool seen = false;
    for (size_t j = 0; j < handshakes_.size(); ++j) {
      Conn* o = handshakes_[j];
      if (!o->server_ || !(o->remote_ == c->remote_)) continue;
      if (j < i) seen = true;
      ++n;
    }
    // Each source counted once, at its oldest handshake.
    if (!seen && n > most) {
      most = n;
      victim = c;
    }
  }
  if (!victim) return false;
  cout << "Conn: handshake places full, drop oldest of " << victim->remote_ << " (" << most << ")" << endl;
  victim->close("handshake places taken");
  return true;
}

namespace {
void unlinkConn(vector<Conn*>& v, Conn* c) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == c) {
      v.erase(v.begin() + i);
      return;
    }
}
}  // namespace

Conn::Conn(ConnSource* src, const Prfx& remote, bool server, const unsigned char* peerKey, Identity* id,
           unsigned cert)
    : src_(src), remote_(remote), server_(server), id_(identityRef(id)), cert_(cert) {
  memcpy(peerKey_, peerKey, 32);
  // Only a listener may start without knowing its peer: it learns the key from the init message,
  // while the connecting side must name whom it expects.
  QCHECK(server_ || !quorrel::allZero(peerKey_, 32));
  QCHECK(id_ && id_->usable());
  timer_.setCallback([this] { onTimer(); });
}

Conn::~Conn() {
  // close() deletes without a change of state, so a Conn that ends during its handshake leaves the
  // list here.
  if (inHandshake(state_)) unlinkConn(handshakes_, this);
  identityUnref(id_);
}

// Keeps handshakes_ equal to the Conns in KEX or INIT. The step from KEX to INIT leaves the entry
// in place, so the list stays in order of age.
void Conn::setState(State s) {
  if (inHandshake(state_) && !inHandshake(s)) unlinkConn(handshakes_, this);
  if (!inHandshake(state_) && inHandshake(s)) handshakes_.push_back(this);
  state_ = s;
}

void Conn::start(int tcpFd) {
  // Requests and answers are small and wait for each other: without this
  // every exchange can stall on a delayed acknowledgement.
  int one = 1;
  setsockopt(tcpFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  zl::message req;
  req.set(SYS_TO, vector<uint32_t>{TLS_SERVICE});
  req.set(SYS_CMD, TLS_CMD_START);
  req.set(TLS_SERVER, server_);
  if (server_ && cert_) req.set(TLS_CERT, cert_);
  req.set(TLS_VERIFY_MODE, server_ ? 0u : 2u);
  req.set(TLS_DETAILS, true);
  req.set(SYS_FD, uint32_t(tcpFd));
  setState(KEX);
  // Set before the post, so that close() finds the socket and shuts it when the request cannot be
  // posted.
  tcp_ = tcpFd;
  unsigned id = handover_.post(req, HANDOVER_TIMEOUT_MS, [this](const zl::message& r) { onHandover(r); });
  if (id == zl::Post::NONE) close("no TLS service");
}

void Conn::onHandover(const zl::message& reply) {
  // The TLS service holds the TCP socket from here on.
  ::close(tcp_);
  tcp_ = -1;
  if (zl::isError(reply)) {
    string err = zl::getError(reply);
    cout << "Conn::start: kestrad err " << err << endl;
    if (const uint32_t* fd = reply.find(SYS_FD)) ::close(int(*fd));
    close(err);
    return;
  }
  const uint32_t* fd = reply.find(SYS_FD);
  const vector<unsigned char>* cr = reply.find(TLS_CLIENT_RANDOM);
  const vector<unsigned char>* sr = reply.find(TLS_SERVER_RANDOM);
  if (!fd) {
    close("no plain socket from kestrad");
    return;
  }
  // Stored before the checks below, so close() also releases the plain socket when the session
  // details are missing.
  fd_ = int(*fd);
  if (!cr || !sr || cr->size() != 32 || sr->size() != 32) {
    close("no session details from kestrad");
    return;
  }
  memcpy(randoms_.client, cr->data(), 32);
  memcpy(randoms_.server, sr->data(), 32);
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned ev) { onFd(ev); });
  cout << "Conn::doInit" << endl;
  setState(INIT);
  timer_.start(INIT_TICKS);
  // The connecting side speaks first; a listener waits for its message under the timer. sendInit()
  // may delete this, so it has to stay the last step.
  if (!server_) sendInit();
}

quorrel::Bytes Conn::versionBytes() const {
  uint32_t build = 0;
  uint32_t v = getOSVersionNumber(&build);
  quorrel::Bytes b;
  b.resize(8, 0);
  quorrel::putBe32(b.data(), v);
  quorrel::putBe32(b.data() + 4, build);
  return b;
}

void Conn::sendInit() {
  uint32_t cookie = 0, his = 0;
  if (!sessions_) {
    close("no sessions");
    return;
  }
  sessions_->initCookies(id_->pub, peerKey_, cookie, his);
  sentCookie_ = cookie;
  quorrel::Bytes version = versionBytes();
  quorrel::InitOut o;
  o.cmd = quorrel::CMD_INIT;
  o.role = quorrel::ROLE_CONNECTING;
  o.version8 = version.data();
  o.host = hostName();
  o.receiver = peerKey_;
  o.cookie = cookie;
  o.peerCookie = his;
  quorrel::Bytes f = quorrel::buildInit(o, id_->pub, id_->priv, randoms_);
  cout << "Conn::doInit: send cookie " << quorrel::hex8(cookie) << endl;
  if (f.empty()) {
    close("could not sign init");
    return;
  }
  send(f);
}

// One timer bounds two waits: for the init exchange, and in CLOSING for the last message to drain.
// The second ends with the reason remembered when closing began.
void Conn::onTimer() {
  if (state_ == CLOSING)
    close(reason_);
  else
    close("init timeout");
}

void Conn::onFd(unsigned events) {
  bool alive = true;
  // close() clears this flag through alive_ before it deletes the object. The flag lives on the
  // stack, so it can still be read when the members are gone.
  alive_ = &alive;
  cout << "Conn::onFd: 0x" << quorrel::hex8(events) << endl;
  if ((events & zl::ThinRunner::WRITE) && !flush()) return;
  if (events & (zl::ThinRunner::READ | POLLHUP | POLLERR)) {
    quorrel::FrameReader::Result r = in_.readFd(fd_);
    if (r == quorrel::FrameReader::LOST) {
      close("connection lost");
      return;
    }
    if (r == quorrel::FrameReader::FRAME && !handleFrame()) return;
  }
  if (alive) alive_ = nullptr;
}

bool Conn::handleFrame() {
  bool alive = true;
  // The inner flag takes the place of onFd()'s while the handler runs. close() clears just the
  // innermost one, so the news is passed to the outer flag by hand below.
  bool* outer = alive_;
  alive_ = &alive;
  quorrel::FrameHeader h = in_.header();
  const unsigned char* body = in_.body();
  size_t n = in_.bodyLen();
  cout << "Conn::recvMsg: cmd 0x" << quorrel::hexOf(in_.frame().data(), 2) << " in state " << unsigned(state_)
       << endl;
  if (!quorrel::bodyWellFormed(body, n)) {
    fail("bad message");
  } else if (h.cmd == quorrel::CMD_CLOSE) {
    close(quorrel::readText(quorrel::findEntry(body, n, quorrel::E_ERROR)));
  } else if (state_ == INIT && server_ && h.cmd == quorrel::CMD_INIT) {
    listeningInit(body, n);
  } else if (state_ == INIT && !server_ && h.cmd == (quorrel::CMD_INIT | quorrel::CMD_RESPONSE)) {
    connectingInit(body, n);
  } else if (state_ == OK && peer_) {
    peer_->connRecvMsg(h.cmd, h.reqId, body, n);
  } else {
    cout << "Conn::recvMsg: unhandled cmd 0x" << quorrel::hexOf(in_.frame().data(), 2) << " in state "
         << unsigned(state_) << endl;
  }
  if (!alive) {
    if (outer) *outer = false;
    return false;
  }
  alive_ = outer;
  return true;
}

void Conn::listeningInit(const unsigned char* body, size_t n) {
  quorrel::InitExpect x;
  x.senderRole = quorrel::ROLE_CONNECTING;
  x.ourKey = id_->pub;
  x.peerKey = peerKey_;
  x.randoms = randoms_;
  quorrel::Bytes key;
  if (quorrel::verifyInit(body, n, x, key) != quorrel::INIT_OK) {
    close("bad init message");
    return;
  }
  memcpy(peerKey_, key.data(), 32);
  uint32_t prevHis = 0, ourCookie = 0;
  string refusal = "no sessions";
  ConnPeer* p = sessions_ ? sessions_->bind(id_->pub, peerKey_, 0, body, n, this,
                                            src_ ? src_->requests() : vector<string>(), &prevHis, ourCookie,
                                            refusal)
                          : nullptr;
  if (!p) {
    // The state has to change before send(), which closes a CLOSING Conn as soon as its queue is
    // empty. If the socket does not take everything at once, flush() finishes the job, and the
    // timer limits the wait.
    setState(CLOSING);
    reason_ = refusal;
    timer_.start(CLOSING_TICKS);
    send(quorrel::buildInitRefusal(refusal));
    return;
  }
  peer_ = p;
  quorrel::Bytes version = versionBytes();
  quorrel::InitOut o;
  o.cmd = quorrel::CMD_INIT | quorrel::CMD_RESPONSE;
  o.role = quorrel::ROLE_LISTENING;
  o.version8 = version.data();
  o.host = hostName();
  o.receiver = peerKey_;
  o.cookie = ourCookie;
  o.peerCookie = prevHis;
  quorrel::Bytes f = quorrel::buildInit(o, id_->pub, id_->priv, randoms_);
  if (f.empty()) {
    fail("could not sign init");
    return;
  }
  setState(OK);
  timer_.stop();
  send(f);
}

void Conn::connectingInit(const unsigned char* body, size_t n) {
  // A refusal is built from its text alone, without keys, so it is looked for before the signature
  // check; otherwise the peer's reason would be lost.
  string err = quorrel::readText(quorrel::findEntry(body, n, quorrel::E_ERROR));
  if (!err.empty()) {
    close(err);
    return;
  }
  quorrel::InitExpect x;
  x.senderRole = quorrel::ROLE_LISTENING;
  x.ourKey = id_->pub;
  x.peerKey = peerKey_;
  x.randoms = randoms_;
  quorrel::Bytes key;
  if (quorrel::verifyInit(body, n, x, key) != quorrel::INIT_OK) {
    close("bad Init message");
    return;
  }
  // OK comes before bind() so that a refusal reaches the peer: fail() sends a close message only
  // in state OK and otherwise just closes.
  setState(OK);
  timer_.stop();
  string refusal = "no sessions";
  uint32_t ourCookie = 0;
  ConnPeer* p = sessions_ ? sessions_->bind(id_->pub, peerKey_, sentCookie_, body, n, this,
                                            src_ ? src_->requests() : vector<string>(), nullptr, ourCookie,
                                            refusal)
                          : nullptr;
  if (!p) {
    fail(refusal);
    return;
  }
  peer_ = p;
}

// After a failure here the Conn is already deleted, so callers must not go on using it. The frame
// is written directly only while the queue is empty; otherwise it would overtake bytes that still
// wait.
bool Conn::send(const quorrel::Bytes& frame) {
  if (closed_ || fd_ < 0) return false;
  bool wasEmpty = outOff_ == out_.size();
  if (wasEmpty) {
    out_.clear();
    outOff_ = 0;
    ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close("connection lost");
      return false;
    }
    size_t done = n > 0 ? size_t(n) : 0;
    if (done < frame.size()) out_.insert(out_.end(), frame.data() + done, frame.data() + frame.size());
  } else {
    if (out_.size() - outOff_ + frame.size() > SEND_LIMIT) {
      close("send overflow");
      return false;
    }
    // The part already sent is cut off only beyond 1 MiB, so the remaining bytes are not moved for
    // each new frame.
    if (outOff_ > (1u << 20)) {
      out_.erase(out_.begin(), out_.begin() + outOff_);
      outOff_ = 0;
    }
    // A range insert grows to the exact size: without room to spare every
    // queued frame would copy the whole queue.
    size_t need = out_.size() + frame.size();
    // At least doubles: capacity 100 with 120 needed becomes 200, with 300 needed it becomes 300.
    if (out_.capacity() < need) out_.reserve(need > 2 * out_.capacity() ? need : 2 * out_.capacity());
    out_.insert(out_.end(), frame.data(), frame.data() + frame.size());
  }
  bool empty = outOff_ == out_.size();
  // Writability is watched only while bytes wait. flush() turns it off again, as a socket with
  // room would otherwise keep waking the loop.
  if (wasEmpty && !empty) zl::getRunner()->changeSocket(fd_, zl::ThinRunner::READ | zl::ThinRunner::WRITE);
  if (empty && state_ == CLOSING) {
    close(reason_);
    return false;
  }
  return true;
}

bool Conn::flush() {
  while (outOff_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + outOff_, out_.size() - outOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      close("connection lost");
      return false;
    }
    outOff_ += size_t(n);
  }
  out_.clear();
  outOff_ = 0;
  if (state_ == CLOSING) {
    close(reason_);
    return false;
  }
  zl::getRunner()->changeSocket(fd_, zl::ThinRunner::READ);
  return true;
}

// Ends the Conn but first tells the peer why, if the handshake was done. peer_ is cleared before
// the call, so the close() that follows does not report the end a second time.
void Conn::fail(const string& reason) {
  if (closed_) return;
  if (ConnPeer* p = peer_) {
    peer_ = nullptr;
    p->connDisconnected(reason);
  }
  if (state_ != OK) {
    close(reason);
    return;
  }
  reason_ = reason;
  setState(CLOSING);
  timer_.start(CLOSING_TICKS);
  quorrel::FrameBuilder b;
  b.start(quorrel::CMD_CLOSE, 0);
  b.addText(quorrel::E_ERROR, reason);
  b.finish();
  send(b.take());
}

void Conn::close(const string& reason) {
  if (closed_) return;
  // Set first, because the callbacks below may come back into close(), fail() or send(), which
  // then return at once.
  closed_ = true;
  cout << "Conn::close: " << reason << endl;
  if (ConnPeer* p = peer_) {
    peer_ = nullptr;
    p->connDisconnected(reason);
  }
  timer_.stop();
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  // A reply arriving later would otherwise run onHandover() on a deleted object.
  handover_.cancel();
  // Still open only if no handover reply came. shutdown() ends the connection itself, even where
  // another process holds a copy of the descriptor.
  if (tcp_ >= 0) {
    ::shutdown(tcp_, SHUT_RDWR);
    ::close(tcp_);
    tcp_ = -1;
  }
  // reason can refer to the member reason_, as in onTimer(), so it is valid only until the delete
  // below.
  if (ConnSource* s = src_) {
    src_ = nullptr;
    s->disconnected(this, reason);
  }
  if (alive_) *alive_ = false;
  delete this;
}
