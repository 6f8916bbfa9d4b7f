// The road of a request: host and port, resolution, the decisions, the
// upstream connection, the forwarded request and the response's handling.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/velcache/ftp_listing.h"
#include "services/velcache/proxy.h"

namespace {

const unsigned DNS_SERVICE = 14;
const unsigned DNS_RESOLVE = 3;
const zl::string_id DNS_NAME(3);
const zl::be32_id DNS_ADDR4(4);

// "host", "host:port", "[v6]" or "[v6]:port"; false when the port is bad.
bool splitHostPort(const string& text, string* host, uint16_t* port) {
  unsigned end = text.size();
  int colon;
  if (!text.empty() && text[0] == '[') {
    int close = text.find(']');
    if (close < 0) return false;
    *host = text.substr(1, unsigned(close) - 1);
    colon = unsigned(close) + 1 < text.size() && text[unsigned(close) + 1] == ':' ? close + 1 : -1;
  } else {
    colon = text.rfind(':');
    *host = text.substr(0, colon < 0 ? end : unsigned(colon));
  }
  if (colon >= 0) {
    const char* p = text.c_str() + colon + 1;
    // "host:" is accepted, and the port keeps the default which the caller put there. For
    // "[::1]:8080" the bracket closes at 4, the colon is at 5 and the host is "::1".
    if (!*p) return true;
    long v = 0;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      v = v * 10 + (*p - '0');
      // Tested after each digit, so v stays below 655360 and a long run of digits cannot overflow
      // it.
      if (v > 65535) return false;
    }
    if (v == 0) return false;
    *port = uint16_t(v);
  }
  return true;
}

// Compares family, port and address only; other fields of the two structures may differ.
bool sameTarget(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const sockaddr_in& x = reinterpret_cast<const sockaddr_in&>(a);
    const sockaddr_in& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const sockaddr_in6& x = reinterpret_cast<const sockaddr_in6&>(a);
  const sockaddr_in6& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

}  // namespace

// Takes host, port and path from whichever form the request target has, then finds the
// destination: the redirected connection's original one, a literal address, or a name sent to the
// resolver. The first two go to dispatch() at once, the last when onResolved() runs. destLen stays
// zero until dest holds a usable address.
void Proxy::startRequest(ClientConn* c) {
  ++counters.requests;
  ProxyRequest& r = c->req;
  c->host.clear();
  // The default for the scheme, changed below for CONNECT and FTP; splitHostPort() overwrites it
  // only if the authority names a port.
  c->port = 80;
  c->hostFromUrl = false;
  c->destLen = 0;
  string authority;
  if (r.method == "CONNECT") {
    authority = r.uri;
    c->port = 443;
    c->path.clear();
  } else if (strncasecmp(r.uri.c_str(), "http://", 7) == 0) {
    int slash = r.uri.find('/', 7);
    authority = r.uri.substr(7, slash < 0 ? r.uri.size() - 7 : unsigned(slash) - 7);
    c->path = slash < 0 ? string("/") : r.uri.substr(unsigned(slash));
    // A user and password in the URL are not passed on.
    int at = authority.rfind('@');
    if (at >= 0) authority = authority.substr(unsigned(at) + 1);
    c->hostFromUrl = true;
  } else if (strncasecmp(r.uri.c_str(), "ftp://", 6) == 0) {
    int slash = r.uri.find('/', 6);
    authority = r.uri.substr(6, slash < 0 ? r.uri.size() - 6 : unsigned(slash) - 6);
    c->path = slash < 0 ? string("/") : r.uri.substr(unsigned(slash));
    c->port = 21;
    c->hostFromUrl = true;
    // "user:password@" before the host is the FTP login.
    int at = authority.rfind('@');
    if (at >= 0) {
      // The last "@" ends the login and the first ":" ends the user, so a password may contain
      // both: "joe:p@ss@host" gives user "joe" and password "p@ss".
      string login = authority.substr(0, unsigned(at));
      authority = authority.substr(unsigned(at) + 1);
      int colon = login.find(':');
      r.user = colon < 0 ? login : login.substr(0, unsigned(colon));
      if (colon >= 0) r.password = login.substr(unsigned(colon) + 1);
    }
    // Only the verdict counts here: a bad path is refused before any lookup or connection is made
    // for it.
    FtpTarget t;
    if (!ftpTarget(c->path, &t)) {
      answer(c, 400, string("Invalid FTP path"));
      return;
    }
  } else {
    c->path = r.uri;
    if (const string* h = r.headers.value("Host")) authority = *h;
  }
  if (authority.empty() || !splitHostPort(authority, &c->host, &c->port) || c->host.empty()) {
    // No host: nothing to talk to.
    setTimer(c, 0);
    // The zero timer closes the client from the loop, so callers of this method can still use it
    // when they return. In LIMBO its socket is polled for neither reading nor writing.
    c->state = LIMBO;
    updatePoll(c);
    return;
  }
  bool ftp = r.protocol == PROTO_FTP;
  if (c->remoteText.empty()) c->remoteText = sockaddrText(c->remote);
  string& line = c->logLine;
  line.clear();
  line.reserve(c->remoteText.size() + r.method.size() + c->host.size() + c->path.size() + 24);
  line += c->remoteText;
  line += " ";
  line += r.method;
  line += r.method == "CONNECT" ? " " : ftp ? " ftp://" : " http://";
  line += c->host;
  // The port is logged only when it differs from the scheme's. CONNECT is measured against 80 too,
  // so its usual 443 appears in the line.
  if (c->port != (ftp ? 21 : 80)) {
    line += ":";
    line += to_string(unsigned(c->port));
  }
  line += c->path;

  // A transparently redirected request goes where it was headed; its Host
  // only names it for the rules and the log.
  if (r.method != "CONNECT" && !c->hostFromUrl && transparentDestination(c)) {
    c->flags |= CF_LOOKUP_DONE;
    c->transparent = true;
    dispatch(c);
    return;
  }
  sockaddr_storage& d = c->dest;
  memset(&d, 0, sizeof d);
  in_addr a4;
  in6_addr a6;
  // A literal address needs no lookup and goes on within this call.
  if (inet_pton(AF_INET, c->host.c_str(), &a4) == 1) {
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&d);
    s->sin_family = AF_INET;
    s->sin_addr = a4;
    s->sin_port = htons(c->port);
    c->destLen = sizeof *s;
    c->flags |= CF_LOOKUP_DONE;
    dispatch(c);
    return;
  }
  if (inet_pton(AF_INET6, c->host.c_str(), &a6) == 1) {
    sockaddr_in6* s = reinterpret_cast<sockaddr_in6*>(&d);
    s->sin6_family = AF_INET6;
    s->sin6_addr = a6;
    s->sin6_port = htons(c->port);
    c->destLen = sizeof *s;
    c->flags |= CF_LOOKUP_DONE;
    dispatch(c);
    return;
  }
  // While the lookup runs the client is not read. postId lets destroy() cancel the post; the
  // callback clears it first, as there is nothing left to cancel by then.
  c->state = RESOLVE_ADDRESS;
  updatePoll(c);
  zl::message m;
  vector<unsigned> to;
  to.push_back(DNS_SERVICE);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, DNS_RESOLVE);
  m.set(DNS_NAME, c->host);
  c->postId = bus_.postMessage(std::move(m), BUS_TIMEOUT_MS, [this, c](const zl::message& reply) {
    c->postId = 0;
    onResolved(c, reply);
  });
}

// A failed lookup goes on to dispatch() as well, with destLen still zero: a parent proxy needs no
// address, and a kept copy may answer.
void Proxy::onResolved(ClientConn* c, const zl::message& reply) {
  if (c->dead) return;
  c->flags |= CF_LOOKUP_DONE;
  if (reply.has(DNS_ADDR4)) {
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&c->dest);
    memset(&c->dest, 0, sizeof c->dest);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = reply.get(DNS_ADDR4, 0u);
    s->sin_port = htons(c->port);
    c->destLen = sizeof *s;
  } else {
    cout << "resolv failed for " << c->host << endl;
  }
  dispatch(c);
}

// A transparently redirected connection goes to where it was headed; a
// connection that was not redirected has itself as that destination.
bool Proxy::transparentDestination(ClientConn* c) {
  sockaddr_storage orig, local;
  socklen_t ol = sizeof orig, ll = sizeof local;
  memset(&orig, 0, sizeof orig);
  bool ok = getsockopt(c->fd, SOL_IP, SO_ORIGINAL_DST, &orig, &ol) == 0 &&
            getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0;
  if (ok && local.ss_family == AF_INET6) {
    // Compare in one family: the listener may be a dual-stack socket.
    const sockaddr_in6& l6 = reinterpret_cast<const sockaddr_in6&>(local);
    if (IN6_IS_ADDR_V4MAPPED(&l6.sin6_addr)) {
      sockaddr_in l4;
      memset(&l4, 0, sizeof l4);
      l4.sin_family = AF_INET;
      l4.sin_port = l6.sin6_port;
      memcpy(&l4.sin_addr, l6.sin6_addr.s6_addr + 12, 4);
      memset(&local, 0, sizeof local);
      memcpy(&local, &l4, sizeof l4);
    }
  }
  if (!ok || sameTarget(orig, local)) return false;
  c->dest = orig;
  c->destLen = ol;
  return true;
}

// Runs more than once for a request: after the lookup, from the waiting list or a server's queue,
// and on a retry. The flags make the one-time parts run once, until continueWithNext() clears
// them. The client may be answered, parked or destroyed on return, so callers that go on using it
// must check dead.
void Proxy::dispatch(ClientConn* c) {
  if (c->dead) return;
  setTimer(c, IDLE_TIMEOUT);
  ProxyRequest& r = c->req;
  bool connect = r.method == "CONNECT";
  bool parent = cfg.parentPort != 0 && !cfg.parent.empty();
  if (!(c->flags & CF_DECIDED)) {
    c->flags |= CF_DECIDED;
    // Bytes after a request without body are the next request.
    bool body = (r.bodyMode == BODY_LENGTH && r.meta.contentLength > 0) || r.bodyMode == BODY_CHUNKED;
    if (!connect && !body && !c->ring.empty()) {
      // The bytes must leave the ring, because the response will be read into it.
      // continueWithNext() puts them back.
      c->pipelined.resize(c->ring.count());
      c->ring.take(c->pipelined.data(), c->pipelined.size());
    }
    // Loop check: our own id on the request means it came around.
    for (unsigned i = 0; i < r.headers.size(); ++i)
      if (strcasecmp(r.headers[i].name.c_str(), "X-Proxy-ID") == 0 &&
          uint32_t(atoi(r.headers[i].value.c_str())) == proxyId) {
        answer(c, 403,
               string("There is a loop in network for HTTP traffic. Check your network topology and proxy &amp; "
                      "firewall configuration"));
        return;
      }
    // Hotspot clients go where the hotspot says, one request a connection.
    bool servlet;
    if (c->listener == &hotspotHttp) {
      c->flags |= CF_CLOSE_AFTER;
      if (!hotspotRequest(c, &servlet)) {
        c->logNote = "action=deny";
        logAction(c);
        closeClient(c);
        return;
      }
    }
  }
  if (c->flags & CF_HOTSPOT) parent = false;
  // With a direct table, the parent is kept only on a result of 1; other results send the request
  // to its own target.
  if (parent && direct) parent = direct->match(aclInput(c)) == 1;
  // A name that did not resolve and no transparent destination: the rules
  // still run, so that a kept copy can answer instead of the error.
  bool unresolved = !parent && c->destLen == 0 && !c->hsTargetLen && !transparentDestination(c);
  // Access comes before the cache, so a client that is refused does not get a kept copy either.
  // Both calls have dealt with the client themselves when they end the request here.
  if (!(c->flags & CF_ACCESS_DONE)) {
    c->flags |= CF_ACCESS_DONE;
    if (!decideAccess(c)) return;
    if (cacheDecision(c)) return;
  }
  if (unresolved) {
    answer(c, 504, string("DNS resolving failed"));
    return;
  }
  sockaddr_storage target;
  socklen_t tlen = 0;
  if (parent) {
    IPAddr6 p = cfg.parent;
    memset(&target, 0, sizeof target);
    if (p.isIPv4()) {
      sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&target);
      s->sin_family = AF_INET;
      // An IPv4 address sits in the last four of the sixteen bytes, hence the offset of 12.
      memcpy(&s->sin_addr, reinterpret_cast<const char*>(&p) + 12, 4);
      s->sin_port = htons(cfg.parentPort);
      tlen = sizeof *s;
    } else {
      p.initSockaddr(reinterpret_cast<sockaddr_in6*>(&target), cfg.parentPort);
      tlen = sizeof(sockaddr_in6);
    }
    // The next hop is a proxy and needs the whole URL in the request line; createUpstream() and
    // forwardRequest() both look at this flag.
    c->flags |= CF_ABSOLUTE_URI;
  } else if (c->hsTargetLen) {
    target = c->hsTarget;
    tlen = c->hsTargetLen;
    if (c->flags & CF_HS_ABSOLUTE) c->flags |= CF_ABSOLUTE_URI;
  } else {
    target = c->dest;
    tlen = c->destLen;
  }
  // A false result means the client was already answered, queued or put on the waiting list. An
  // FTP gateway works its exchange by itself, so no HTTP request is composed for it.
  if (createUpstream(c, target, tlen) && !(c->peer && c->peer->ftp)) forwardRequest(c);
}

// Finds a server connection in order of cost: the client's own pinned one, an idle one to the same
// target, a place in a busy one's queue, and last a new socket. On true the client has a peer, in
// WRITE_HEADER if reused and CONNECTING if new.
bool Proxy::createUpstream(ClientConn* c, const sockaddr_storage& target, socklen_t len) {
  bool intercepted = c->listener == &hotspotHttps;
  bool isConnect = c->req.method == "CONNECT" || intercepted;
  // An ftp:// request not sent to the parent gets a gateway of its own.
  bool ftp = c->req.protocol == PROTO_FTP && !(c->flags & CF_ABSOLUTE_URI);
  // reuse is an idle connection to the same target; spare is an idle one to some other target,
  // which can be closed to make room.
  ServerConn* reuse = nullptr;
  ServerConn* spare = nullptr;
  // A pinned client goes on with its own upstream connection.
  if ((c->flags & CF_PINNED) && c->peer && !c->peer->dead && c->peer->state == IDLE && !isConnect && !ftp &&
      sameTarget(c->peer->remote, target)) {
    ServerConn* own = c->peer;
    zl::getLooper()->runner().removeTimer(own->timer);
    own->timer = 0;
    own->state = WRITE_HEADER;
    return true;
  }
  if (!isConnect && !ftp)
    for (Connection* x : table_) {
      if (!x || x->dead || x->kind != KIND_SERVER) continue;
      ServerConn* s = static_cast<ServerConn*>(x);
      // A pinned connection keeps its client while idle, so the client test leaves it to its
      // owner.
      if (s->tunnel || s->state != IDLE || s->client) continue;
      if (sameTarget(s->remote, target)) {
        reuse = s;
        break;
      }
      spare = s;
    }
  if (!reuse && !isConnect && !ftp && cfg.serialise)
    for (Connection* x : table_) {
      if (!x || x->dead || x->kind != KIND_SERVER) continue;
      ServerConn* s = static_cast<ServerConn*>(x);
      // A connection that closes after its current exchange has nothing to offer a queued client.
      if (s->tunnel || s->state == IDLE || !s->client || (s->flags & CF_CLOSE_AFTER) || !sameTarget(s->remote, target))
        continue;
      if (enqueue(c, s)) return false;
    }
  if (reuse) {
    // The idle timer would otherwise close the connection in the middle of the new exchange.
    zl::getLooper()->runner().removeTimer(reuse->timer);
    reuse->timer = 0;
    pair(c, reuse);
    reuse->state = WRITE_HEADER;
    return true;
  }
  // With a limit of 32 and 32 open, closing the spare brings the count to 31 and the new
  // connection takes the last slot.
  if (counters.servers >= cfg.maxServers) {
    if (spare) {
      // The slot is this client's: nobody else is resumed meanwhile.
      bool was = resuming_;
      resuming_ = true;
      destroy(spare);
      resuming_ = was;
    } else {
      // CONNECTING without a peer is how resumeWaiting() recognises a client that had to wait
      // again.
      c->state = CONNECTING;
      updatePoll(c);
      waiting_.push_back(c);
      return false;
    }
  }
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    cout << "ERROR: socket() = " << strerror(e) << endl;
    answer(c, 504, string(strerror(e)));
    return false;
  }
  // The first configured source address of the target's family.
  for (const IPAddr6& a : cfg.sources) {
    if (target.ss_family == AF_UNIX) break;
    if (a.empty()) continue;
    bool v4 = a.isIPv4();
    if (v4 != (target.ss_family == AF_INET)) continue;
    // The port stays zero, so the system picks one. A bind that fails is only reported, and the
    // connection goes out from the address the system chooses.
    sockaddr_storage src;
    memset(&src, 0, sizeof src);
    socklen_t sl;
    if (v4) {
      sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&src);
      s->sin_family = AF_INET;
      memcpy(&s->sin_addr, reinterpret_cast<const char*>(&a) + 12, 4);
      sl = sizeof *s;
    } else {
      a.initSockaddr(reinterpret_cast<sockaddr_in6*>(&src), 0);
      sl = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sl) != 0) perror("bind");
    break;
  }
  // The socket does not block, so EINPROGRESS is the normal case; onSocket() calls
  // serverConnected() once the outcome is known.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    cout << "ERROR: connect() = " << strerror(e) << endl;
    close(fd);
    answer(c, 504, string(strerror(e)));
    return false;
  }
  // fd and kind are needed by enter(), and the FTP part must be attached before updatePoll(),
  // which chooses the events by it.
  ServerConn* s = new ServerConn;
  s->fd = fd;
  s->kind = KIND_SERVER;
  s->state = CONNECTING;
  s->remote = target;
  s->tunnel = isConnect;
  if (c->flags & CF_ABSOLUTE_URI) s->flags |= CF_ABSOLUTE_URI;
  if (intercepted) s->flags |= CF_RAW_TUNNEL;
  enter(s);
  pair(c, s);
  if (ftp) ftpAttach(c, s);
  updatePoll(s);
  return true;
}

// Composes the request and sets the states; nothing is sent here, the writing follows from the
// poll events set at the end. The client must have a peer. It is unpaired before the server is
// destroyed on an error, so that the error answer does not find a dead peer.
void Proxy::forwardRequest(ClientConn* c) {
  ServerConn* s = c->peer;
  ProxyRequest& r = c->req;
  if (s->tunnel && (s->flags & CF_ABSOLUTE_URI)) {
    // A tunnel through the parent: it gets the CONNECT request, and its
    // answer reaches the client as the first bytes of the tunnel.
    r.headers.removeHopByHop();
    if (!r.compose(r.uri)) {
      unpair(c);
      destroy(s);
      answer(c, 502, string("Request header too long"));
      return;
    }
    c->state = LIMBO;
    updatePoll(c);
    updatePoll(s);
    return;
  }
  if (s->tunnel) {
    // A direct tunnel: the client hears the line that opens it once the
    // connection stands.
    s->resp.reset();
    s->resp.headerText = string(protocolName(r.protocol == PROTO_HTTP10 ? PROTO_HTTP10 : PROTO_HTTP11)) + " 200 OK\r\n\r\n";
    c->state = LIMBO;
    updatePoll(c);
    return;
  }
  r.headers.removeHopByHop();
  if (c->hostFromUrl && r.protocol != PROTO_FTP) {
    // An absolute URL names the target: its authority is the Host the
    // origin gets, whatever Host the client sent.
    string h = c->host.find(':') >= 0 ? "[" + c->host + "]" : c->host;
    // Port 80 is left out as the default. An IPv6 host is recognised by its colons and bracketed,
    // so "::1" with port 8080 becomes "[::1]:8080".
    if (c->port != 80) h += ":" + to_string(unsigned(c->port));
    r.headers.set("Host", h);
  }
  // The body goes on in the one framing read here.
  if (r.bodyMode == BODY_CHUNKED) r.headers.set("Transfer-Encoding", string("chunked"));
  // Connection-bound authentication: the client keeps this upstream
  // connection for its later requests, and nobody else gets it.
  if (const string* auth = r.headers.value("Authorization"))
    if (auth->find("NTLM") >= 0 || auth->find("Negotiate") >= 0) {
      cout << "connection " << c->fd << " has NTLM Authorization header" << endl;
      c->flags |= CF_PINNED;
      // Clients queued here would otherwise send their requests over a connection authenticated
      // for someone else.
      if (!s->queue.empty()) emptyQueue(s);
    }
  if (!cfg.hideClient) {
    // The id that the loop check in dispatch() looks for if the request comes back.
    r.headers.add("X-Proxy-ID", to_string(proxyId));
    r.headers.appendValue("X-Forwarded-For", sockaddrText(c->remote));
    string via = "1.1 " + (c->listener ? c->listener->address : string()) + " (Belvanti HttpProxy)";
    r.headers.appendValue("Via", via);
  }
  string uri;
  if (c->flags & CF_ABSOLUTE_URI) {
    uri = c->hostFromUrl ? r.uri + c->rewrite : "http://" + c->host + (c->port != 80 ? ":" + to_string(unsigned(c->port)) : string()) + c->path + c->rewrite;
  } else {
    uri = (c->path.empty() ? string("/") : c->path) + c->rewrite;
    if (r.headers.find("Host") < 0) {
      string h = c->host.find(':') >= 0 ? "[" + c->host + "]" : c->host;
      if (c->port != 80) h += ":" + to_string(unsigned(c->port));
      r.headers.add("Host", h);
    }
  }
  if (r.keepAlive < 1) c->flags |= CF_CLOSE_AFTER;
  uint8_t clientProto = r.protocol;
  // Upstream always hears HTTP/1.1. The client's own version is put back afterwards, because
  // relayResponse() chooses the response's framing by it.
  r.protocol = PROTO_HTTP11;
  bool ok = r.compose(uri, c->hsPrefix);
  r.protocol = clientProto;
  if (!ok) {
    unpair(c);
    destroy(s);
    answer(c, 502, string("Request header too long"));
    return;
  }
  bool body = (r.bodyMode == BODY_LENGTH && r.meta.contentLength > 0) || r.bodyMode == BODY_CHUNKED;
  if (body) {
    c->state = READ_BODY;
    if (!c->ring.empty()) {
      bool fine;
      // Part of the body may have arrived with the header. It is run through the framing here, and
      // bytes after its end go to pipelined for the next request. A body already complete moves
      // the client to LIMBO, so it is not read further.
      r.bodyProgress(c->ring, c->ring.count(), &fine, &c->pipelined);
      if (!fine) {
        answer(c, 400, string("Invalid chunked request body"));
        return;
      }
    }
    if (r.complete) c->state = LIMBO;
  } else {
    c->state = LIMBO;
  }
  updatePoll(c);
  updatePoll(s);
}

// Called with the response header parsed and the client still paired. It settles framing and
// persistence for the client's version, composes the header, and then handles the body bytes that
// came in the same read.
void Proxy::relayResponse(ServerConn* s) {
  ClientConn* c = s->client;
  ProxyResponse& resp = s->resp;
  ProxyRequest& r = c->req;
  // Interim answers are not passed on.
  while (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
    // A 100 followed by the final 200 in one read is handled by parsing again from what is left in
    // the ring. If the next header is incomplete, polling brings in the rest.
    resp.reset();
    if (c->ring.empty()) {
      updatePoll(s);
      return;
    }
    Message::Rx rx = resp.receiveHeader(c->ring);
    if (rx == Message::RX_MORE) {
      updatePoll(s);
      return;
    }
    if (rx == Message::RX_TOO_LONG) break;
  }
  // Nothing has reached the client yet, so a proper 502 is still possible. The ring is cleared to
  // keep the server's bytes out of that answer.
  if (!resp.firstLineOk || resp.framingError() || resp.malformed() || resp.headerText.size() >= Message::MAX_HEADER) {
    unpair(c);
    destroy(s);
    c->ring.clear();
    answer(c, 502, string("Invalid response from the server"));
    return;
  }
  if (cacheRevalidated(s)) return;
  setTrafficClass(c, 0);
  resp.headers.removeHopByHop();
  // These responses have no body whatever their headers say: a HEAD answer with a Content-Length
  // of 500 is followed by no data.
  bool noBody = r.method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status < 200;
  bool client11 = r.protocol == PROTO_HTTP11;
  resp.protocol = client11 ? PROTO_HTTP11 : PROTO_HTTP10;
  bool persistent;
  if (noBody) {
    persistent = true;
  } else if (client11) {
    persistent = resp.bodyMode != BODY_TO_CLOSE;
  } else if (resp.bodyMode == BODY_CHUNKED) {
    // An HTTP/1.0 client does not know chunks, so the framing is taken out and the end of the
    // connection marks the end of the body.
    resp.bodyMode = BODY_UNCHUNK;
    resp.headers.remove("Transfer-Encoding");
    persistent = false;
  } else {
    persistent = resp.bodyMode == BODY_LENGTH;
  }
  if (resp.keepAlive < 1) {
    // The server will not keep the connection, so clients queued on it have to go elsewhere.
    s->flags |= CF_CLOSE_AFTER;
    if (!s->queue.empty()) emptyQueue(s);
  }
  if (!(c->flags & CF_CLOSE_AFTER)) {
    if (!persistent) {
      resp.headers.add("Connection", string("close"));
      c->flags |= CF_CLOSE_AFTER;
    } else if (!client11) {
      // HTTP/1.0 closes by default, so staying open must be said; for HTTP/1.1 it goes without
      // saying.
      resp.headers.add("Connection", string("Keep-Alive"));
      resp.headers.add("Keep-Alive", to_string(r.keepAlive));
    }
  } else {
    resp.headers.add("Connection", string("close"));
  }
  if (!resp.compose()) {
    unpair(c);
    destroy(s);
    c->ring.clear();
    answer(c, 502, string("Response header too long"));
    return;
  }
  c->state = WRITE_HEADER;
  s->state = READ_BODY;
  if (!noBody) beginStoring(s);
  if (noBody || (resp.bodyMode == BODY_LENGTH && resp.meta.contentLength == 0)) {
    resp.complete = true;
    // Bytes after a response without a body must not go out to the client as data.
    c->ring.clear();
  } else if (!c->ring.empty()) {
    bool ok;
    unsigned kept = resp.bodyProgress(c->ring, c->ring.count(), &ok);
    if (ok) storeBody(s, kept);
    // The header is already composed, so it is too late for an error answer. The body is cut here,
    // and both connections close after what was taken.
    if (!ok) {
      resp.complete = true;
      s->flags |= CF_CLOSE_AFTER;
      c->flags |= CF_CLOSE_AFTER;
    }
  }
  // The server is not polled while the client still writes; endOfExchange() decides whether it is
  // reused.
  if (resp.complete) s->state = LIMBO;
  updatePoll(s);
  updatePoll(c);
}

// Storing and logging come first, while the peer and the log line still exist. The upstream
// connection is settled before the client is closed, because closeClient() would destroy a peer
// that is still attached.
void Proxy::endOfExchange(ClientConn* c) {
  ServerConn* s = c->peer;
  storeResponse(c);
  logAction(c);
  if (s) {
    bool pinned = (c->flags & CF_PINNED) && !(c->flags & CF_CLOSE_AFTER);
    unpair(c);
    if (pinned && !(s->flags & CF_CLOSE_AFTER) && !(s->flags & CF_ABORTED) && s->resp.complete) {
      // Kept for this client alone.
      s->resp.reset();
      s->state = IDLE;
      pair(c, s);
      updatePoll(s);
      setTimer(s, IDLE_TIMEOUT);
    } else {
      releaseUpstream(s);
    }
  }
  if (c->flags & CF_CLOSE_AFTER) {
    closeClient(c);
    return;
  }
  continueWithNext(c);
}

void Proxy::releaseUpstream(ServerConn* s) {
  // CF_ABORTED is tested by itself because closeServer() marks a response cut short as complete.
  // destroy() then offers the freed slot to waiting clients.
  if ((s->flags & CF_CLOSE_AFTER) || (s->flags & CF_ABORTED) || !s->resp.complete) {
    destroy(s);
    return;
  }
  s->resp.reset();
  s->state = IDLE;
  updatePoll(s);
  setTimer(s, IDLE_TIMEOUT);
  // A queued client takes the connection first; else a client waiting
  // for a slot may take it, or have it closed to make room for its own.
  if (!takeQueued(s) && !waiting_.empty()) resumeWaiting();
}

// The access line: client, method, URL (never a password) and the outcome,
// at most 254 characters.
void Proxy::logAction(ClientConn* c) {
  if (c->logLine.empty()) return;
  const char* note = c->logNote ? c->logNote : "action=allow";
  unsigned noteLen = unsigned(strlen(note));
  unsigned lineLen = c->logLine.size();
  // The note is kept whole and the request's part gives way: "action=allow" has 12 characters,
  // which leaves 241 for the line. The newline is not counted.
  if (lineLen + 1 + noteLen > 254) lineLen = 254 > noteLen + 1 ? 254 - noteLen - 1 : 0;
  // Batched: written when the loop goes to sleep. Written in pieces, so a
  // line costs no copies.
  cout.write(c->logLine.data(), lineLen);
  cout.put(' ');
  cout.write(note, noteLen);
  cout.put('\n');
  // An empty line makes a second call for the same request write nothing.
  c->logLine.clear();
  c->logNote = nullptr;
}

// Clears what belongs to one request. CF_PINNED is left set, since it belongs to the connection
// and the next request must find the same upstream.
void Proxy::continueWithNext(ClientConn* c) {
  cacheReset(c);
  c->req.reset();
  c->own.reset();
  c->ownBody.clear();
  c->ownBodyPos = 0;
  c->ownAnswer = false;
  c->flags &= ~uint32_t(CF_DECIDED | CF_RETRIED | CF_ABSOLUTE_URI | CF_LOOKUP_DONE | CF_ACCESS_DONE | CF_HOTSPOT |
                        CF_HS_ABSOLUTE);
  c->rewrite.clear();
  c->hsTargetLen = 0;
  c->hsPrefix.clear();
  c->state = READ_HEADER;
  c->destLen = 0;
  c->headerSince = 0;
  setTimer(c, IDLE_TIMEOUT);
  // These bytes were read from the socket earlier, so poll will not report them; they are parsed
  // at once.
  if (!c->pipelined.empty()) {
    c->ring.append(c->pipelined.data(), c->pipelined.size());
    c->pipelined.clear();
    parseBuffered(c);
    return;
  }
  updatePoll(c);
}

// Waiting clients in arrival order, until one has to wait again.
void Proxy::resumeWaiting() {
  // dispatch() can destroy a connection, and destroy() calls this method again; the flag keeps
  // that inner call from walking the list as well.
  if (resuming_) return;
  resuming_ = true;
  while (!waiting_.empty()) {
    ClientConn* c = waiting_[0];
    // Removed before dispatch(), which may add the client to the list again.
    waiting_.erase(waiting_.begin());
    if (c->dead) continue;
    dispatch(c);
    // No slot was free for this client, so going on would only take the same clients off the list
    // and put them back without end.
    if (!c->dead && c->state == CONNECTING && !c->peer) break;
  }
  resuming_ = false;
}
