// Connection wishes and the listeners they share.
#include "util/conn_starter.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"

namespace {

// A counted reference to a wish, as the close callback of a delivered
// connection holds it.
class UserRef {
 public:
  explicit UserRef(ConnStartUser* u) : u_(u) { u_->incRef(); }
  UserRef(const UserRef& o) : u_(o.u_) { u_->incRef(); }
  UserRef& operator=(const UserRef&) = delete;
  ~UserRef() { u_->decRef(); }
  ConnStartUser* operator->() const { return u_; }

 private:
  ConnStartUser* u_;
};

// Listeners by port, then the prefix's bytes 1-27, then its length.
vector<ListenSk*>* gListeners = nullptr;

int compareKey(const ListenSkKey& a, const ListenSkKey& b) {
  if (a.port != b.port) return a.port < b.port ? -1 : 1;
  int c = memcmp(a.addr.b + 1, b.addr.b + 1, sizeof a.addr.b - 1);
  if (c != 0) return c;
  return int(a.addr.b[0]) - int(b.addr.b[0]);
}

void printIds(ostream& os, const vector<ConnId>& ids) {
  os << "[";
  for (unsigned i = 0; i < ids.size(); ++i) {
    if (i) os << ", ";
    os << ids[i];
  }
  os << "]";
}

// Removes the first match only and ignores an id that is not there; closed relies on this when it
// tries both lists.
void removeId(vector<ConnId>& ids, const ConnId& cid) {
  for (unsigned i = 0; i < ids.size(); ++i) {
    if (ids[i] == cid) {
      ids.erase(ids.begin() + i);
      return;
    }
  }
}

}  // namespace

// --- ConnStarter ---------------------------------------------------------------------

void ConnStarter::set(const ConnId& id, function<void(Connection)> cb, const Params& params) {
  // The fields add up to 4 + 4 + 4 + 80 = 92 bytes, so there is no padding to upset memcmp. Key
  // bytes beyond kl are compared as well, so a difference there also replaces the wish.
  if (user_ && user_->id == id && memcmp(&user_->params, &params, sizeof params) == 0) {
    user_->cb = static_cast<function<void(Connection)>&&>(cb);
    return;
  }
  clear();
  user_ = new ConnStartUser(id, static_cast<function<void(Connection)>&&>(cb), params);
  user_->incRef();
  user_->update();
}

void ConnStarter::clear() {
  if (!user_) return;
  ConnStartUser* u = user_;
  user_ = nullptr;
  // The wish may outlive this call, since each delivered connection still holds a reference. stop
  // makes it passive before the starter's reference goes.
  u->stop();
  u->decRef();
}

ostream& operator<<(ostream& os, const ConnStarter::Params& p) {
  os << "CS:P{ a=" << p.a << " rt=" << p.rt;
  if (p.multi) os << " multi";
  return os << " ttl=" << unsigned(p.ttl) << "/" << unsigned(p.minTtl) << " kl=" << unsigned(p.kl) << " }";
}

// --- ConnStartUser ------------------------------------------------------------------

ConnStartUser::ConnStartUser(const ConnId& i, function<void(Connection)> c, const ConnStarter::Params& p)
    : cb(static_cast<function<void(Connection)>&&>(c)), id(i), params(p) {
  timer.setCallback([this] { tryConnect(); });
}

ConnStartUser::~ConnStartUser() { releaseListener(); }

void ConnStartUser::stop() {
  // An empty callback marks the wish as withdrawn: update and tryConnect return at once when they
  // see it.
  cb = function<void(Connection)>();
  timer.stop();
  sk.clear();
  releaseListener();
}

void ConnStartUser::releaseListener() {
  if (!lsk) return;
  ListenSk* l = lsk;
  lsk = nullptr;
  // Must come before decRef, which may delete the listener.
  l->removeUser(this);
  l->decRef();
}

// Brings listener and outgoing attempt in line with the connections held, and so runs after every
// change to them. With a = 1 and nothing incoming it listens; one incoming connection makes 1 > 1
// false and the listener is released.
void ConnStartUser::update() {
  if (!cb) return;  // the wish went away; its connections only wind down
  bool wantListen = params.a > in.size();
  bool wantConnect = params.rt != -1 && out.empty();
  if (!params.multi && !out.empty() && !in.empty()) wantListen = wantConnect = false;
  if (!wantListen) releaseListener();
  if (wantListen && !lsk) {
    ListenSkKey key;
    key.addr = id.lcl;
    key.port = id.lport;
    ListenSk* l = ListenSk::find(key);
    if (!l) l = new ListenSk(key);
    l->incRef();
    lsk = l;
    l->addUser(this);
  }
  // A timer already armed is left alone, since it may be holding back a retry. Otherwise 0 makes
  // the attempt run from the timer, not inside this call.
  if (wantConnect && !timer.armed()) timer.start(0);
  if (!wantConnect) sk.clear();
}

void ConnStartUser::tryConnect() {
  if (!out.empty() || params.rt == -1 || !cb) return;
  // Armed before the attempt so that update, reached through failConnect, finds it armed and waits
  // out the period. Armed afterwards, a refused connect would be retried without a pause.
  timer.start(unsigned(params.rt));
  // The timer keeps running meanwhile, so connecting out resumes within a period once the incoming
  // connection is gone.
  if (!params.multi && !in.empty()) return;
  sk.clear();  // an attempt still pending after a whole period starts over
  int fd = connSocket(id.rmt);
  if (fd < 0) return failConnect();
  sk.setFd(fd);
  setConnTtl(fd, id.rmt, params.ttl, params.minTtl);
  // The key has to be in place before connect, because the first segment is already signed.
  if (params.kl && !sk.tcpSetKey(id.rmt, key())) return failConnect();
  sockaddr_storage sa;
  // Port 0 lets the system choose the local port; only the address of the wish is used. A length
  // of 0 skips the bind here, but for the remote address below it is a failure.
  unsigned len = prefixConnectSockaddr(id.lcl, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (len && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    perror("bind");
    return failConnect();
  }
  len = prefixConnectSockaddr(id.rmt, id.rport, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (!len) return failConnect();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return connected();
  if (errno != EINPROGRESS) return failConnect();
  sk.init(Socket::WRITE, [this](int, unsigned ev) { inProgressCb(ev); });
}

void ConnStartUser::inProgressCb(unsigned events) {
  // Becoming writable only means that the attempt has ended; SO_ERROR tells how, with 0 for an
  // established connection.
  int err = 0;
  socklen_t len = sizeof err;
  if ((events & (POLLERR | POLLHUP | POLLNVAL)) || getsockopt(sk.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err)
    return failConnect();
  connected();
}

void ConnStartUser::failConnect() {
  sk.clear();
  update();
}

void ConnStartUser::connected() {
  ConnId cid = id;
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  // The bind left the local port open, so the real address and port are read back. If that fails,
  // the connection keeps the id of the wish.
  if (getsockname(sk.fd(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    unsigned port = 0;
    cid.lcl = prefixSockaddr(reinterpret_cast<sockaddr*>(&sa), vrf_t(id.lcl.vrf()), &port);
    cid.lport = uint16_t(port);
  }
  // Recorded before delivery so that the update at the end of deliver sees it and stops
  // connecting. removeFd takes the descriptor out of sk, whose clearing there must not close the
  // delivered connection.
  out.push_back(cid);
  deliver(Socket(sk.removeFd()), cid, false);
}

void ConnStartUser::deliver(Socket&& s, const ConnId& cid, bool incoming) {
  UserRef self(this);  // the callback may let go of the wish
  // This reference keeps the wish alive until the connection's callback is dropped. The id is
  // captured by value because it is what closed looks up in the lists.
  s.addCloseCb([held = UserRef(this), cid]() { held->closed(cid); });
  if (cb) {
    Connection c;
    c.id = cid;
    c.sk = static_cast<Socket&&>(s);
    c.incoming = incoming;
    cb(static_cast<Connection&&>(c));
  } else {
    s.clear();
  }
  // Last, because the callback may have closed the connection or withdrawn the wish, and the
  // decision must rest on what is left.
  update();
}

void ConnStartUser::closed(const ConnId& cid) {
  // The close callback does not carry the direction, so both lists are tried.
  removeId(in, cid);
  removeId(out, cid);
  if (cb) update();
}

ostream& operator<<(ostream& os, const ConnStartUser& u) {
  os << "CSU{ refc=" << u.refc;
  if (u.cb) os << " cb";
  os << " cid=" << u.id << " prm=" << u.params << " in=";
  printIds(os, u.in);
  os << " out=";
  printIds(os, u.out);
  if (u.sk.fd() >= 0) os << " inprogr";
  return os << " lsk=" << u.lsk << " }";
}

ostream& operator<<(ostream& os, const Connection& c) {
  os << "Connection{ " << c.id << " " << c.sk << " ";
  if (!c.incoming) os << "out";
  return os << " }";
}

// --- ListenSk ----------------------------------------------------------------------------

ListenSk::ListenSk(const ListenSkKey& k) : key(k) {
  if (!gListeners) gListeners = new vector<ListenSk*>;
  unsigned at = 0;
  while (at < gListeners->size() && compareKey((*gListeners)[at]->key, key) < 0) ++at;
  gListeners->insert(gListeners->begin() + at, this);
  timer.setCallback([this] { tryListen(); });
  // Opening is left to the timer, so wishes can join before there is a socket; tryListen sets them
  // up once it exists.
  timer.start(0);
}

ListenSk::~ListenSk() {
  for (unsigned i = 0; i < gListeners->size(); ++i) {
    if ((*gListeners)[i] == this) {
      gListeners->erase(gListeners->begin() + i);
      break;
    }
  }
  timer.stop();
  sk.clear();
}

ListenSk* ListenSk::find(const ListenSkKey& k) {
  if (!gListeners) return nullptr;
  for (ListenSk* l : *gListeners)
    if (compareKey(l->key, k) == 0) return l;
  return nullptr;
}

void ListenSk::decRef() {
  if (--refc == 0) delete this;
}

void ListenSk::tryListen() {
  unsigned afi = key.addr.afi();
  int fd = -1;
  if (afi == AFI_IP || afi == AFI_IP6) {
    fd = connSocket(key.addr);
    if (fd >= 0) {
      // The listening socket answers the handshake before a wish is chosen, so it uses the highest
      // TTL, which meets whatever minimum a directly connected peer demands. The wish's own TTL is
      // set in acpt.
      int ttl = 255;
      bool v4 = afi == AFI_IP;
      if (v4 ? setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
             : setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl))
        perror(v4 ? "setsockopt IP_TTL" : "setsockopt IPV6_UNICAST_HOPS");
      int one = 1;
      if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one) != 0) perror("setsockopt TCP_DEFER_ACCEPT");
      sockaddr_storage sa;
      unsigned len = prefixConnectSockaddr(key.addr, key.port, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // The descriptor does not belong to sk yet, so a failed bind closes it by hand and then
      // takes the common retry path.
      if (!len || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        perror("bind");
        ::close(fd);
        fd = -1;
      }
    }
  } else {
    cerr << "What is this listen address " << key.addr << endl;
  }
  if (fd < 0) return fail("tryListen socket");
  sk.setFd(fd);
  sk.init(Socket::READ, [this](int, unsigned ev) { acpt(ev); });
  if (::listen(fd, 5) != 0) return fail("listen");
  // Covers wishes that joined while there was no socket, and restores the keys lost with an
  // earlier one.
  for (ConnStartUser* u : users) setupUser(u);
  setMinTtl();
}

void ListenSk::fail(const char* what) {
  if (what) perror(what);
  sk.clear();
  // The unit is 1/100 s, as for params.rt, so the next try comes after 10 s. The users stay
  // attached meanwhile.
  timer.start(1000);
}

void ListenSk::acpt(unsigned events) {
  if (events & (POLLERR | POLLHUP | POLLNVAL)) return fail(nullptr);
  if (!(events & Socket::READ)) return;
  SocketAccepted a = sk.accept(vrf_t(key.addr.vrf()));
  if (a.sk.fd() < 0) {
    // Nothing there after all, or a peer that left while queued.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    return fail(nullptr);
  }
  ConnStartUser* best = nullptr;
  for (ConnStartUser* u : users) {
    if (!u->id.rmt.contains(a.id.rmt)) continue;
    // If a /8 and a /16 both hold the peer, the /16 wins; between equal lengths the strict
    // comparison keeps the wish that joined first.
    if (!best || u->id.rmt.len() > best->id.rmt.len()) best = u;
  }
  if (!best) return;  // the accepted socket closes with `a`
  if (best->params.kl > sizeof best->params.key) return;  // its key could not be installed: never unsigned
  setConnTtl(a.sk.fd(), best->id.rmt, best->params.ttl, best->params.minTtl);
  // On Linux an accepted socket does not inherit O_NONBLOCK from the listener.
  fcntl(a.sk.fd(), F_SETFL, fcntl(a.sk.fd(), F_GETFL) | O_NONBLOCK);
  best->in.push_back(a.id);
  // Has to stay the last step: the update in deliver may release this listener's last reference
  // and so delete it.
  best->deliver(static_cast<Socket&&>(a.sk), a.id, true);
}

void ListenSk::addUser(ConnStartUser* u) {
  for (ConnStartUser* x : users)
    if (x == u) return;
  users.push_back(u);
  setupUser(u);
  setMinTtl();
}

void ListenSk::removeUser(ConnStartUser* u) {
  for (unsigned i = 0; i < users.size(); ++i) {
    if (users[i] != u) continue;
    users.erase(users.begin() + i);
    // Its key goes too, unless another wish signs for the same peers.
    bool shared = false;
    // The leaving wish is already out of users, so it cannot count itself as the one sharing the
    // key.
    for (ConnStartUser* x : users)
      if (x->params.kl && x->id.rmt == u->id.rmt) shared = true;
    if (u->params.kl && !shared && sk.fd() >= 0 && u->params.kl <= sizeof u->params.key)
      sk.tcpSetKey(u->id.rmt, string_view());
    setMinTtl();
    return;
  }
}

void ListenSk::setupUser(ConnStartUser* u) {
  // Without a socket there is nothing to do yet, as tryListen repeats this for every user.
  if (sk.fd() < 0 || !u->params.kl) return;
  sk.tcpSetKey(u->id.rmt, u->key());
}

// A peer too far away for every wish is turned away at its first segment,
// before any connection stands: the least minimum of the users (0 when one
// of them has none).
void ListenSk::setMinTtl() {
  if (sk.fd() < 0) return;
  // Minimums of 254 and 250 give 250, and acpt then sets the stricter 254 on that wish's own
  // connections. Minimums of 254 and 0 give 0, which turns the check off here.
  unsigned least = 255;
  for (ConnStartUser* u : users)
    if (u->params.minTtl < least) least = u->params.minTtl;
  // With no users the loop leaves 255, which would turn away all but directly connected peers.
  if (users.empty()) least = 0;
  int v = int(least);
  if (key.addr.afi() == AFI_IP)
    setsockopt(sk.fd(), IPPROTO_IP, IP_MINTTL, &v, sizeof v);
  else
    setsockopt(sk.fd(), IPPROTO_IPV6, IPV6_MINHOPCOUNT, &v, sizeof v);
}

ostream& operator<<(ostream& os, const ListenSk* l) {
  // A wish that is not listening prints its null lsk through here.
  if (!l) return os << "(null)";
  os << "ListenSk{ { addr=" << l->key.addr << " port=" << unsigned(l->key.port) << " } " << l->sk << " ";
  if (l->timer.armed()) os << "retry ";
  if (!l->users.empty()) os << "users ";
  return os << " }";
}
