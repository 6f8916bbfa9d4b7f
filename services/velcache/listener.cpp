// Listening sockets and accepting clients within the connection limit.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "services/velcache/cache.h"
#include "services/velcache/proxy.h"

static zl::ThinRunner& runner() { return zl::getLooper()->runner(); }

// Opens, binds and watches the listener's socket. l.fd is set only once listen has succeeded, and
// failures after socket() close the descriptor, so a failed listener can be started again.
bool Proxy::startListener(Listener& l) {
  if (l.fd >= 0) {
    cerr << "WARNING: proxy already started" << endl;
    return true;
  }
  // The configured sources decide only the address family: one that is not IPv4 asks for an IPv6
  // socket. Falling back to IPv4 when that socket cannot be made is allowed only if an unspecified
  // non-IPv4 source is among them.
  bool v6 = false, unspecified = false;
  for (const IPAddr6& a : cfg.sources) {
    if (!a.isIPv4()) v6 = true;
    if (a.empty() && !a.isIPv4()) unspecified = true;
  }
  int family = v6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && unspecified) {
    family = AF_INET;
    fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    cerr << "ERROR: obj.socket() exited with error " << errno << endl;
    return false;
  }
  int one = 1;
  // Lets a restarted proxy bind the port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  // The address stays all zero, which is the wildcard in both families; only family and port are
  // filled in.
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(l.port);
    len = sizeof *a;
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(l.port);
    len = sizeof *a;
  }
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // An IPv6 stack that is still coming up refuses for a while.
  for (int tries = 0; bound != 0 && errno == EADDRNOTAVAIL && family == AF_INET6 && tries < 3; ++tries) {
    // Blocks the calling thread, for at most three rounds or six seconds in all.
    sleep(2);
    cout << "retry bind()" << endl;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (bound != 0) {
    cout << "ERROR: bind() = " << strerror(errno) << endl;
    close(fd);
    return false;
  }
  if (listen(fd, 32) != 0) {
    cout << "ERROR: listen() = " << strerror(errno) << endl;
    close(fd);
    return false;
  }
  l.fd = fd;
  l.watched = true;
  // The handler keeps this pointer, so the Listener must stay at its address until stopListener
  // removes the socket.
  Listener* lp = &l;
  runner().addSocket(fd, zl::ThinRunner::READ, [this, lp](int, unsigned ev) { onAccept(*lp, ev); });
  cout << "start listening to port " << unsigned(l.port) << endl;
  return true;
}

void Proxy::stopListener(Listener& l) {
  if (l.fd < 0) return;
  // Its clients first, then the rest that belongs to it.
  // By index: closing may resume waiting clients, which adds connections.
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < table_.size(); ++i) {
      Connection* c = table_[i];
      if (c && !c->dead && c->listener == &l && (pass == 1 || c->kind == KIND_CLIENT)) closeConnection(c);
    }
  if (l.watched) {
    // Unwatch before closing: the system may give the number of a closed descriptor to a new one,
    // which the old handler would then be tied to.
    runner().removeSocket(l.fd);
    cout << "stop listening to port " << unsigned(l.port) << endl;
  }
  if (close(l.fd) != 0) cout << "ERROR: close() = " << strerror(errno) << endl;
  cout << "proxy stopped " << l.address << endl;
  // Marks the listener as stopped, so a second stop returns at once and startListener accepts it
  // again.
  l.fd = -1;
  l.watched = false;
}

// One failed listener does not stop the others from starting. The result is true when at least one
// runs or when none is configured.
bool Proxy::startAll() {
  bool any = listeners.empty();
  for (Listener* l : listeners)
    if (startListener(*l)) any = true;
  return any;
}

void Proxy::stopAll() {
  for (Listener* l : listeners) stopListener(*l);
}

bool Proxy::anyListening() const {
  for (const Listener* l : listeners)
    if (l->fd >= 0) return true;
  return false;
}

// Shuts down in two stages. The cache stops once the listeners and hotspotHttp are closed, even if
// hotspotHttps is still open; the looper is told to leave only when that one is closed too. The
// started flag keeps a repeated call from stopping the cache twice.
void Proxy::stopCheck() {
  if (anyListening() || hotspotHttp.fd >= 0) return;
  if (cache && cache->started) {
    cache->clear(false, false);
    cache->started = false;
    cache->stop();
  }
  if (hotspotHttps.fd < 0) zl::getLooper()->setupLeave(1000);
}

static string addressText(const sockaddr_storage& ss) {
  // Starts empty, so an address of another family gives an empty text.
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    // An IPv4 client on an IPv6 socket arrives as a mapped address; its last four bytes, from
    // offset 12, are printed in the usual IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return string(buf);
}

string sockaddrText(const sockaddr_storage& ss) { return addressText(ss); }

// Picks the client with the smallest mark among those still reading a header, or null when there
// is none. A client with headerSince 4 and lastActive 9 has mark 4 and goes before an idle one
// with lastActive 7. On equal marks the earlier table entry stays chosen.
ClientConn* Proxy::evictionCandidate() const {
  ClientConn* best = nullptr;
  uint64_t bestMark = 0;
  for (Connection* x : table_) {
    if (!x || x->dead || x->kind != KIND_CLIENT || x->state != READ_HEADER) continue;
    ClientConn* c = static_cast<ClientConn*>(x);
    // A partial header counts from its first byte, however recent its last
    // byte; an idle client from its last activity.
    bool partial = c->headerSince != 0 || !c->req.headerText.empty() || !c->ring.empty();
    uint64_t mark = partial && c->headerSince ? c->headerSince : c->lastActive;
    if (!best || mark < bestMark) {
      best = c;
      bestMark = mark;
    }
  }
  return best;
}

void Proxy::onAccept(Listener& l, unsigned ev) {
  if (!(ev & POLLIN)) {
    cerr << "ERROR: listen handler" << endl;
    cerr << "flags for fd " << l.fd << ((ev & POLLOUT) ? " POLLOUT " : "") << ((ev & POLLERR) ? "POLLERR " : "")
         << ((ev & POLLHUP) ? "POLLHUP " : "") << ((ev & POLLNVAL) ? "POLLNVAL " : "") << endl;
    return;
  }
  // Hotspot clients are taken whatever the memory; others only while the
  // cache sees free memory above its reserve.
  bool hotspot = &l == &hotspotHttp || &l == &hotspotHttps;
  bool memory = hotspot || !cache || cache->memoryAllowance > 0;
  bool refuse = false;
  // Room is sought one client before the limit. With maxClients 10 and no candidate to close, the
  // tenth client is still taken at a count of 9, and refusal starts at 10. Short memory alone
  // leads to an eviction attempt but does not set refuse.
  if (counters.clients + 1 >= cfg.maxClients || !memory) {
    // Make room by closing the client that has waited longest without a
    // whole request. The listeners stay watched: with every client in an
    // exchange a new one is refused at once rather than left unserved.
    if (ClientConn* victim = evictionCandidate()) {
      closeConnection(victim);
      fullNoted_ = false;
    } else {
      if (!fullNoted_) cout << "max client connection count or RAM limit reached: " << counters.clients << endl;
      // The message appears once per full spell; the next successful eviction arms it again.
      fullNoted_ = true;
      refuse = counters.clients >= cfg.maxClients;
    }
  }
  // Created before the accept so that accept4 can write the peer's address straight into it; each
  // early return below must delete it.
  ClientConn* c = new ClientConn;
  socklen_t len = sizeof c->remote;
  int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&c->remote), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // The socket does not block, so a client that left before the accept shows up as EAGAIN and is
    // no error.
    if (errno != EAGAIN && errno != EWOULDBLOCK) cout << "ERROR: accept() = " << strerror(errno) << endl;
    delete c;
    return;
  }
  // Even a refused client has to be accepted first, since otherwise it would stay in the listen
  // queue. c->fd is not set yet, so the descriptor is closed by hand.
  if (refuse) {
    close(fd);
    delete c;
    return;
  }
  c->fd = fd;
  // stopListener finds the connections it has to close by this pointer.
  c->listener = &l;
  // A running count, not a clock: a smaller value means longer without activity, which is what
  // evictionCandidate compares.
  c->lastActive = ++activity_;
  // The socket is bound to the wildcard, so the listener learns a concrete address from the local
  // end of an accepted connection. Once named, it is not asked again; a failure here is only
  // logged and the client is still served.
  if (!l.named) {
    sockaddr_storage local;
    socklen_t ll = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0) {
      string text = addressText(local);
      if (!text.empty() && text != "0.0.0.0" && text != "::") {
        l.address = text;
        l.named = true;
        cout << "namedAddress = " << text << endl;
      }
    } else {
      perror("getsockname");
    }
  }
  enter(c);
  updatePoll(c);
  setTimer(c, IDLE_TIMEOUT);
}
