/*
 * Accepts TCP connections for one configuration item and keeps the list of Conns they become.
 * start() opens the socket and registers it with the runner, which calls onAccept() when it is
 * readable; a failed start leaves the source in place with a note and no socket. keep() tries to
 * carry on under a changed item, while kill() ends the connections and the source itself. Conns
 * leave the list one by one through disconnected().
 */
#include "services/quorrel/listen.h"

#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/runner.h"
#include "services/quorrel/conn_socket.h"
#include "services/quorrel/fields.h"
#include "services/quorrel/tables.h"

ListenSrc::ListenSrc(CfgItem* item, Identity* id) : item_(item), id_(identityRef(id)) {}

ListenSrc::~ListenSrc() {
  conns_.clear();
  identityUnref(id_);
}

vector<string> ListenSrc::requests() const {
  return item_ ? item_->get(qf::CONN_REQUESTS) : vector<string>();
}

void ListenSrc::start() {
  prefix_ = Prfx(item_->get(qf::CONN_LISTEN));
  cert_ = item_->get(qf::CONN_CERTIFICATE, 0u);
  cout << "ListenSrc::start: " << prefix_ << endl;
  fd_ = tcpSocket(sourceVrf(prefix_), PEER_LINK_PORT);
  if (fd_ < 0) {
    fd_ = -1;
    cout << "ListenSrc::doFailed: can not start" << endl;
    qt::setNotes(qt::connMan, item_, "can not start");
    return;
  }
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int, unsigned) { onAccept(); });
}

void ListenSrc::onAccept() {
  unsigned char addr[128];
  socklen_t len = sizeof addr;
  int s = accept4(fd_, reinterpret_cast<sockaddr*>(addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) return;
  Prfx from = prefixOfPeer(reinterpret_cast<sockaddr*>(addr), len, prefix_.vrf());
  if (!prefix_.contains(from)) {
    cout << "ListenSrc::start: refuse " << from << endl;
    ::close(s);
    return;
  }
  // Handshakes cost the TLS service work before anyone is known: a bounded
  // number at once, shared among the sources.
  if (Conn::handshaking() >= Conn::HANDSHAKE_LIMIT && !Conn::dropBusiestSourceHandshake()) {
    cout << "ListenSrc::start: busy, refuse " << from << endl;
    ::close(s);
    return;
  }
  cout << "ListenSrc::start: accept " << from << endl;
  unsigned char zero[32] = {};
  Conn* c = new Conn(this, from, true, zero, id_, cert_);
  // Listed before start(), so a disconnected() call during it already finds the connection.
  conns_.push_back(c);
  c->start(s);
}

bool ListenSrc::keep(CfgItem* item, const Identity* id) {
  Prfx p(item->get(qf::CONN_LISTEN));
  unsigned cert = item->get(qf::CONN_CERTIFICATE, 0u);
  // These values are fixed when the socket opens or were handed to the existing Conns, so a
  // difference needs a new source. Nothing has been changed yet when false is returned.
  if (!id || !id->same(*id_) || cert != cert_ || sourceVrf(p) != sourceVrf(prefix_)) return false;
  prefix_ = p;
  vector<string> req = item->get(qf::CONN_REQUESTS);
  // fail() can lead to disconnected(), which edits conns_, so the loop runs over a copy and checks
  // that an entry is still listed before using it.
  vector<Conn*> list = conns_;
  for (Conn* c : list) {
    bool live = false;
    for (Conn* x : conns_) live = live || x == c;
    if (!live) continue;
    if (prefix_.contains(c->remote())) {
      if (c->state() == Conn::OK && c->peer()) c->peer()->connUpdateParams(req);
    } else {
      c->fail("configuration changed");
    }
  }
  return true;
}

void ListenSrc::kill() {
  cout << "ListenSrc::kill" << endl;
  // From here requests() answers with an empty list instead of reading the item.
  item_ = nullptr;
  if (fd_ >= 0) {
    zl::getRunner()->removeSocket(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  // A connection in Ok sends its Close first and stays listed; the next
  // round closes it at once.
  while (!conns_.empty()) conns_.front()->fail("configuration changed");
  // The destructor gives back the identity; the caller must not touch the source afterwards.
  delete this;
}

void ListenSrc::disconnected(Conn* c, const string&) {
  for (size_t i = 0; i < conns_.size(); ++i)
    if (conns_[i] == c) {
      conns_.erase(conns_.begin() + i);
      return;
    }
}
