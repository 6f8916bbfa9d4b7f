/*
 * Keeps one outgoing connection going for a conn item. attempt() opens a non-blocking socket and
 * waits for it to become writable, onConnect() passes it on to a new Conn, and disconnected()
 * starts over, at once or after a pause. The socket belongs to this class only until the Conn
 * takes it, so fd_ is -1 from then on.
 */
#include "services/quorrel/connect.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/quorrel/conn_socket.h"
#include "services/quorrel/fields.h"
#include "services/quorrel/tables.h"

namespace {
// Ticks are 1/100 s, so both values are 10 s.
constexpr unsigned THROTTLE_TICKS = 1000;
constexpr uint32_t SHORT_CONNECTION_TICKS = 1000;

void peerIdOf(const CfgItem* item, unsigned char out[32]) {
  const vector<unsigned char>* v = item->find(qf::CONN_PEER_ID);
  if (v && v->size() == 32)
    memcpy(out, v->data(), 32);
  else
    memset(out, 0, 32);
}
}  // namespace

ConnectSrc::ConnectSrc(CfgItem* item, Identity* id) : item_(item), id_(identityRef(id)) {
  throttle_.setCallback([this] {
    cout << "ConnectSrc::doThrottled: over" << endl;
    attempt();
  });
}

ConnectSrc::~ConnectSrc() {
  throttle_.stop();
  identityUnref(id_);
}

vector<string> ConnectSrc::requests() const {
  return item_ ? item_->get(qf::CONN_REQUESTS) : vector<string>();
}

void ConnectSrc::start() {
  prefix_ = Prfx(item_->get(qf::CONN_CONNECT));
  peerIdOf(item_, peerKey_);
  cert_ = item_->get(qf::CONN_CERTIFICATE, 0u);
  cout << "ConnectSrc::start: " << prefix_ << endl;
  attempt();
}

void ConnectSrc::closeSocket() {
  if (fd_ < 0) return;
  // The runner must forget the descriptor before it is closed, because the system may hand out the
  // same number again for another socket.
  if (watched_) zl::getRunner()->removeSocket(fd_);
  watched_ = false;
  ::close(fd_);
  fd_ = -1;
}

void ConnectSrc::attempt() {
  startTime_ = zl::getJiffies();
  fd_ = tcpSocket(sourceVrf(prefix_), 0);
  if (fd_ < 0) {
    fd_ = -1;
    cout << "ConnectSrc::doFailed: socket failed" << endl;
    // No timer is armed on this path: the source rests in FAILED with a note on the item, unlike
    // the failures below, which go through throttle().
    state_ = FAILED;
    throttle_.stop();
    if (item_) qt::setNotes(qt::connMan, item_, "socket failed");
    return;
  }
  // A link we were told to keep goes before a listening-side handshake of
  // whoever holds most of the places.
  if (Conn::handshaking() >= Conn::HANDSHAKE_LIMIT && !Conn::dropBusiestSourceHandshake()) {
    throttle();
    return;
  }
  sockaddr_in6 a;
  memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(PEER_LINK_PORT));
  if (prefix_.afi() == Prfx::AFI_IP) {
    uint32_t v4 = prefix_.addr4();
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    memcpy(a.sin6_addr.s6_addr + 12, &v4, 4);
  } else {
    memcpy(a.sin6_addr.s6_addr, prefix_.addrBytes(), 16);
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; the result comes later in
  // onConnect().
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    throttle();
    return;
  }
  state_ = CONNECT;
  watched_ = true;
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::WRITE, [this](int, unsigned) { onConnect(); });
}

void ConnectSrc::onConnect() {
  int err = 0;
  socklen_t len = sizeof err;
  // A socket turns writable when the connect fails too, so only SO_ERROR tells success from
  // failure.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) {
    cout << "ConnectSrc::onConnect: err " << err << endl;
    throttle();
    return;
  }
  zl::getRunner()->removeSocket(fd_);
  watched_ = false;
  state_ = OK;
  throttle_.stop();
  int s = fd_;
  fd_ = -1;
  conn_ = new Conn(this, prefix_, false, peerKey_, id_, cert_);
  conn_->start(s);
}

void ConnectSrc::throttle() {
  closeSocket();
  state_ = THROTTLED;
  throttle_.start(THROTTLE_TICKS);
}

void ConnectSrc::disconnected(Conn* c, const string& reason) {
  conn_ = nullptr;
  // Counted from the start of the attempt, so connecting and handshake time are included. The
  // unsigned difference survives a wrap of the counter: 0x100 - 0xffffff00 is 512 ticks, which is
  // short and leads to throttle().
  uint32_t lasted = zl::getJiffies() - startTime_;
  cout << "ConnectSrc::disconnected: " << reason << " time " << lasted << endl;
  if (lasted < SHORT_CONNECTION_TICKS)
    throttle();
  else
    attempt();
}

bool ConnectSrc::keep(CfgItem* item, const Identity* id) {
  Prfx p(item->get(qf::CONN_CONNECT));
  unsigned char key[32];
  peerIdOf(item, key);
  if (!id || !id->same(*id_) || p != prefix_ || memcmp(key, peerKey_, 32) != 0 ||
      item->get(qf::CONN_CERTIFICATE, 0u) != cert_)
    return false;
  // Changed requests alone do not cost the connection: a bound session is told of them directly.
  if (conn_ && conn_->state() == Conn::OK && conn_->peer())
    conn_->peer()->connUpdateParams(item->get(qf::CONN_REQUESTS));
  return true;
}

void ConnectSrc::kill() {
  cout << "ConnectSrc::kill" << endl;
  item_ = nullptr;
  closeSocket();
  throttle_.stop();
  if (Conn* c = conn_) {
    conn_ = nullptr;
    // The connection must forget this source before fail(), or it could report its end to an
    // object that is about to be deleted.
    c->forgetSource();
    c->fail("configuration changed");
  }
  delete this;
}
