/*
 * Runs GENA eventing for a service: it takes, renews and ends subscriptions and delivers NOTIFY
 * requests over non-blocking sockets. A SUBSCRIBE whose callback host is an IPv4 address is
 * answered at once; one with a host name waits as a PendingSubscribe for the DNS reply. The
 * initial event starts after the answer is written, later ones come from setVariableValue. The
 * state hangs on the service's GenaState, created on first use and torn down by endSubscriptions.
 * Subscription and delivery callbacks look up their object by sid or socket, as it may be gone by
 * then.
 */
#include "services/upnp/gena.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qcrypt/rng.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/upnp/context.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_server.h"
#include "services/upnp/xml.h"

namespace upnp {

// A SUBSCRIBE waiting for its callback host to be resolved, owned by the pending list of
// GenaState. The connection pointer serves only for comparison and is never followed, since the
// connection may go first; the socket is what finds it again.
struct PendingSubscribe {
  UpnpService* service = nullptr;
  HttpConnection* connection = nullptr;
  int socket = -1;
  uint32_t clientAddress = 0;
  string prefix;
  CallbackUrl callback;
  uint32_t requested = 0;
  zl::Post post;
};

namespace {

const zl::string_id DNS_NAME(3);
const zl::be32_id DNS_FIRST4(4);
const zl::be32_array_id DNS_ADDRS4(6);

string decimal(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%u", v);
  return string(b);
}

// A dotted IPv4 address of four parts; host order in *out.
bool readDotted(const string& text, uint32_t* out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// Creates the state on first use, so gena stays null for a service nobody subscribed to; code that
// only looks something up tests for that.
GenaState& genaOf(UpnpService& svc) {
  if (!svc.gena) svc.gena = new GenaState;
  return *svc.gena;
}

void freeSubscription(GenaState& g, Subscription* sub) {
  // The map entry goes first, while sub still holds the sid used as the key. Deliveries are left
  // alone: they carry the sid, and one not yet composed closes when it no longer finds it.
  g.subscriptions.erase(sub->sid);
  delete sub;
}

void closeDelivery(GenaState& g, EventDelivery* d) {
  if (d->socket >= 0) {
    // The runner must let go of the descriptor before close, because the system may give the same
    // number to the next socket opened.
    zl::getRunner()->removeSocket(d->socket);
    close(d->socket);
  }
  d->timer.stop();
  g.deliveries.erase(d->socket);
  delete d;
}

// Sends a deferred SUBSCRIBE answer on its connection (which then closes);
// a connection that went away meanwhile (its timer, an interface stop) is
// left alone.
void answerDeferred(PendingSubscribe& p, const HttpMessage& resp) {
  UpnpContext* ctx = context();
  if (!ctx) return;
  HttpConnection* conn = findConnection(*ctx, p.socket);
  // The socket number may since belong to another connection, so the pointer and the deferred flag
  // must match too.
  if (!conn || conn != p.connection || !conn->deferred) return;
  finishResponse(*ctx, conn, resp);
}

void removePending(GenaState& g, PendingSubscribe* p) {
  for (unsigned i = 0; i < g.pending.size(); ++i) {
    if (g.pending[i] == p) {
      g.pending.erase(g.pending.begin() + i);
      break;
    }
  }
  delete p;
}

// The initial event of a new subscription goes out once its answer (with
// the sid) has been written whole to the subscriber's connection: a
// subscriber must know the sid before the first NOTIFY reaches it. A
// subscription whose answer could not be written gets no event.
void sendInitialEventAfter(HttpConnection& conn, UpnpService& svc, Subscription& sub) {
  UpnpService* s = &svc;
  // The sid is copied because the subscription may be freed before the answer is written.
  // answerSocket lets endSubscriptions find the connection and clear this callback, which holds a
  // pointer to the service.
  string sid = sub.sid;
  sub.answerSocket = conn.socket;
  conn.afterResponse = [s, sid](bool written) {
    if (!s->gena) return;
    auto it = s->gena->subscriptions.find(sid);
    if (it == s->gena->subscriptions.end()) return;
    if (!written) {
      // nobody learnt the sid: the subscription could never be renewed or
      // ended, and would hold the host's place for its whole time
      cout << "subscription " << sid << " dropped: its answer was not delivered" << endl;
      return freeSubscription(*s->gena, it->second);
    }
    // From here on setVariableValue includes this subscription. The empty name below makes the
    // delivery carry every evented variable that has a value.
    it->second->answered = true;
    it->second->answerSocket = -1;
    sendEvent(*s, *it->second, string());
  };
}

// Steps after the callback's address is known: the table limits, the sid,
// the answer and (after it) the initial event.
void subscribeNew(HttpMessage& resp, HttpConnection& conn, UpnpService& svc, const string& prefix, uint32_t address,
                  const CallbackUrl& cb, uint32_t requested) {
  cout << prefix << "callback addr: " << dotted(address) << ", port: " << unsigned(cb.port)
       << ", path: " << cb.path << endl;
  GenaState& g = genaOf(svc);
  if (g.subscriptions.size() >= MAX_SUBSCRIPTIONS) return setStatus(resp, 500);
  for (const auto& e : g.subscriptions) {
    // One subscription per address, counted for this service only, since each service has its own
    // GenaState. A subscriber that lost its sid gets 412 until the old subscription expires.
    if (e.second->address == address) return setStatus(resp, 412);
  }
  string sid;
  // The empty sid makes the loop draw at least once; it stops at the first unused one and gives up
  // after four tries. The test below covers both a failed random source and repeated collisions.
  for (int tries = 0; tries < 4 && (sid.empty() || g.subscriptions.find(sid) != g.subscriptions.end()); ++tries)
    sid = makeSid();
  if (sid.empty() || g.subscriptions.find(sid) != g.subscriptions.end()) {
    cout << "no random bytes for a subscription id" << endl;
    return setStatus(resp, 500);
  }
  Subscription* sub = new Subscription;
  sub->sid = sid;
  sub->address = address;
  sub->port = cb.port;
  sub->path = cb.path;
  sub->service = &svc;
  g.subscriptions[sid] = sub;
  UpnpService* s = &svc;
  sub->timer.setCallback([s, sid]() {
    cout << "subscription timeout: " << sid << endl;
    if (!s->gena) return;
    auto it = s->gena->subscriptions.find(sid);
    if (it != s->gena->subscriptions.end()) freeSubscription(*s->gena, it->second);
  });
  cout << prefix << "subscribe: " << svc.type << endl;
  unsigned granted = grantedTimeout(requested);
  // Timer units are hundredths of a second: a grant of 1800 s gives 180000, and 86400 s gives
  // 8640000, well within 32 bits.
  sub->timer.start(granted * 100);
  setStatus(resp, 200);
  addDateHeader(resp);
  UpnpContext* ctx = context();
  addHeader(resp, "SERVER", ctx ? ctx->serverString : makeServerString());
  addHeader(resp, "SID", sid);
  addHeader(resp, "TIMEOUT", "Second-" + decimal(granted));
  sendInitialEventAfter(conn, svc, *sub);
}

// Whether the connection of a waiting SUBSCRIBE is still there to answer.
bool stillWaiting(const PendingSubscribe& p) {
  UpnpContext* ctx = context();
  HttpConnection* conn = ctx ? findConnection(*ctx, p.socket) : nullptr;
  return conn && conn == p.connection && conn->deferred;
}

void onResolved(PendingSubscribe* p, const zl::message& reply) {
  UpnpService& svc = *p->service;
  if (!stillWaiting(*p)) {
    // The subscriber is gone (its connection timed out or its interface
    // stopped): nobody would learn the sid, so no subscription is made.
    cout << p->prefix << "SUBSCRIBE: connection gone before the name was resolved" << endl;
    return removePending(*svc.gena, p);
  }
  HttpConnection* conn = findConnection(*context(), p->socket);
  HttpMessage resp;
  bool own = false;
  if (zl::isError(reply)) {
    cout << "resolving failed: " << zl::getError(reply) << endl;
  } else {
    vector<uint32_t> all;
    if (const vector<uint32_t>* a = reply.find(DNS_ADDRS4)) all = *a;
    if (reply.has(DNS_FIRST4)) all.push_back(reply.get(DNS_FIRST4, 0u));
    for (uint32_t w : all) {
      // Addresses arrive in network order, hence ntohl before the comparison with the host-order
      // client address. One match is enough, and a zero entry is ignored.
      if (w != 0 && ntohl(w) == p->clientAddress) own = true;
    }
    if (!own) cout << p->prefix << "callback host " << p->callback.host << " is not the subscriber's address" << endl;
  }
  if (own) {
    subscribeNew(resp, *conn, svc, p->prefix, p->clientAddress, p->callback, p->requested);
  } else {
    setStatus(resp, 412);
  }
  // subscribeNew has already set afterResponse, which must be in place before the answer is
  // written. p is freed last because answerDeferred reads it.
  answerDeferred(*p, resp);
  removePending(*svc.gena, p);
}

// A NOTIFY connection became ready: compose and write, then read the
// answer's status line.
void onDeliveryReady(UpnpService* svc, int fd, unsigned events) {
  if (!svc->gena) return;
  GenaState& g = *svc->gena;
  auto it = g.deliveries.find(fd);
  if (it == g.deliveries.end()) {
    zl::getRunner()->removeSocket(fd);
    return;
  }
  EventDelivery* d = it->second;
  // The first readiness only says that the connection attempt has ended; SO_ERROR tells whether it
  // succeeded.
  if (!d->writing) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      cout << "tcp connect: " << strerror(err) << endl;
      return closeDelivery(g, d);
    }
    auto s = g.subscriptions.find(d->sid);
    if (s == g.subscriptions.end()) {
      cout << "notify: subscription " << d->sid << " is gone" << endl;
      return closeDelivery(g, d);
    }
    Subscription& sub = *s->second;
    vector<pair<string, string>> vars;
    // Values are read now, not when the event was started, so a change made while connecting is
    // already included.
    if (d->variableName.empty()) {
      for (const auto& v : svc->variables) {
        if (v.second.sendEvents && v.second.value) vars.push_back(pair<string, string>(v.first, v.second.value()));
      }
    } else {
      auto v = svc->variables.find(d->variableName);
      if (v == svc->variables.end()) {
        cout << "unknown variable" << endl;
        return closeDelivery(g, d);
      }
      if (!v->second.value) {
        cout << "variable has no value" << endl;
        return closeDelivery(g, d);
      }
      vars.push_back(pair<string, string>(v->first, v->second.value()));
    }
    for (const auto& v : vars) {
      // (long values are cut in the log line, never in the event)
      cout << "notify: " << v.first << " = '" << string_view(v.second.data(), v.second.size() > 200 ? 200 : v.second.size())
           << (v.second.size() > 200 ? "...'" : "'") << endl;
    }
    // composeNotify writes the current key as SEQ, and the key then moves on. On overflow it goes
    // to 1, because 0 is reserved for the initial event.
    d->output = composeNotify(sub, vars);
    if (++sub.eventKey == 0) sub.eventKey = 1;
    if (d->output.size() > MAX_EVENT_REQUEST) {
      cout << "notify: event of " << d->output.size() << " bytes is too large" << endl;
      return closeDelivery(g, d);
    }
    d->writing = true;
  }
  if (!d->output.empty()) {
    ssize_t n = send(fd, d->output.data(), d->output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      cout << "write failed" << endl;
      return closeDelivery(g, d);
    }
    // A partial write keeps the rest for the next readiness. Once all is out, the runner must
    // watch for reading instead, as a writable socket would otherwise report ready again and
    // again.
    d->output.erase(0, unsigned(n));
    if (d->output.empty()) zl::getRunner()->changeSocket(fd, zl::ThinRunner::READ);
    return;
  }
  if (!(events & (zl::ThinRunner::READ | POLLHUP | POLLERR))) return;
  char buf[MAX_EVENT_REPLY];
  ssize_t n = recv(fd, buf, MAX_EVENT_REPLY - d->input.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n > 0) d->input.append(buf, unsigned(n));
  bool ended = n <= 0;
  // The first CR completes the status line, which is all that is needed; a full buffer or the end
  // of the connection also ends the wait.
  if (!ended && d->input.find('\r') < 0 && d->input.size() < MAX_EVENT_REPLY) return;
  if (d->input.empty()) {
    cout << "notify reply read failed" << endl;
    return closeDelivery(g, d);
  }
  HttpMessage reply;
  parseHttpMessage(d->input, reply);
  string line = reply.startLine.empty() ? d->input : reply.startLine;
  // HTTP/1.1 200 has 12 characters, with the code at index 9. Another code is only logged: the
  // event is not repeated and the subscription stays.
  if (line.size() < 12 || line.compare(9, 3, "200") != 0) cout << "bad notify reply: " << line << endl;
  closeDelivery(g, d);
}

bool isUrlByte(unsigned char c) { return c > 0x20 && c < 0x7f; }

void install(UpnpHooks& h) {
  h.handleSubscribe = &handleSubscribe;
  h.handleUnsubscribe = &handleUnsubscribe;
  h.endSubscriptions = &endSubscriptions;
}
UpnpPart part(&install);

}  // namespace

// Returns seconds: 0 for a missing or unusable value, the 32-bit maximum for infinite or anything
// larger. Digits are read up to the first other character, so Second-3600x gives 3600.
uint32_t requestedTimeout(const string& header) {
  if (header.size() < 7 || header.compare(0, 7, "Second-") != 0) return 0;
  string rest = header.substr(7);
  if (rest == "infinite") return 0xffffffffu;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    v = v * 10 + unsigned(c - '0');
    if (v > 0xffffffffu) return 0xffffffffu;
  }
  return uint32_t(v);
}

// Clamps the request into the allowed range: 300 becomes 1800, 7200 stays, and 0xffffffff
// (infinite) becomes 86400.
unsigned grantedTimeout(uint32_t requested) {
  if (requested == 0) return MIN_SUBSCRIPTION_SECS;
  if (requested < MIN_SUBSCRIPTION_SECS) return MIN_SUBSCRIPTION_SECS;
  if (requested > MAX_SUBSCRIPTION_SECS) return MAX_SUBSCRIPTION_SECS;
  return requested;
}

// Splits the first bracketed URL into host, port (80 if absent) and path; a URL without a slash
// after the host is refused. Path and port may be set even when false is returned, so out counts
// only on success.
bool parseCallback(const string& header, CallbackUrl* out) {
  if (header.size() < 2 || header[0] != '<') return false;
  int close = header.find('>');
  if (close < 0 || header.back() != '>') return false;
  string url = header.substr(1, unsigned(close) - 1);
  for (char c : url) {
    // The path is later copied into the NOTIFY request line, which a blank or line break would
    // split.
    if (!isUrlByte(static_cast<unsigned char>(c))) return false;
  }
  if (url.size() < 7 || url.compare(0, 7, "http://") != 0) return false;
  url.erase(0, 7);
  int slash = url.find('/');
  if (slash < 0) return false;
  out->path = url.substr(unsigned(slash));
  string host = url.substr(0, unsigned(slash));
  int colon = host.find(':');
  out->port = 80;
  if (colon >= 0) {
    string port = host.substr(unsigned(colon) + 1);
    host.erase(unsigned(colon));
    uint32_t v = 0;
    // At most five digits keep v at 99999 or below, so it cannot overflow; 0 and anything above
    // 65535 are refused afterwards.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    out->port = uint16_t(v);
  }
  if (host.empty()) return false;
  out->host = host;
  return true;
}

string makeSid() {
  unsigned char b[16];
  if (!qcrypt::getDefaultRng().fill(b, sizeof b)) return string();
  // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become binary 10, so 0xff turns into 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[48];
  snprintf(text, sizeof text, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return string(text);
}

string composeNotify(const Subscription& sub, const vector<pair<string, string>>& variables) {
  XmlElement set("e:propertyset");
  addAttribute(set, "xmlns:e", "urn:schemas-upnp-org:event-1-0");
  for (const auto& v : variables) {
    XmlElement& p = addChild(set, "e:property");
    addChild(p, v.first, escapeXml(v.second));
  }
  HttpMessage req;
  req.startLine = "NOTIFY " + sub.path + " HTTP/1.1";
  req.body = serializeXml(set);
  addHeader(req, "HOST", dotted(sub.address) + ":" + decimal(sub.port));
  addHeader(req, "CONTENT-TYPE", "text/xml");
  addHeader(req, "CONTENT-LENGTH", decimal(req.body.size()));
  addHeader(req, "NT", "upnp:event");
  addHeader(req, "NTS", "upnp:propchange");
  addHeader(req, "SID", sub.sid);
  addHeader(req, "SEQ", decimal(sub.eventKey));
  return serializeMessage(req);
}

void handleSubscribe(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req) {
  const string prefix = logPrefix(conn);
  uint32_t requested = requestedTimeout(req.headerValue("TIMEOUT"));
  if (!req.hasHeader("NT")) {
    // A renewal: only the timer is re-armed.
    string sid = req.headerValue("SID");
    Subscription* sub = nullptr;
    if (svc.gena) {
      auto it = svc.gena->subscriptions.find(sid);
      if (it != svc.gena->subscriptions.end()) sub = it->second;
    }
    // Also covers a renewal without a SID header, as no subscription is stored under an empty sid.
    if (!sub) return setStatus(resp, 412);
    sub->timer.stop();
    cout << prefix << "resubscribe: " << svc.type << endl;
    unsigned granted = grantedTimeout(requested);
    sub->timer.start(granted * 100);
    setStatus(resp, 200);
    addDateHeader(resp);
    UpnpContext* ctx = context();
    addHeader(resp, "SERVER", ctx ? ctx->serverString : makeServerString());
    addHeader(resp, "SID", sub->sid);
    addHeader(resp, "TIMEOUT", "Second-" + decimal(granted));
    return;
  }
  if (req.headerValue("NT") != "upnp:event") return setStatus(resp, 412);
  CallbackUrl cb;
  if (!parseCallback(req.headerValue("CALLBACK"), &cb)) {
    cout << prefix << "SUBSCRIBE: bad callback" << endl;
    return setStatus(resp, 412);
  }
  uint32_t address = 0;
  if (readDotted(cb.host, &address)) {
    // Events may go only to the host that subscribed, not to a third machine named in the
    // callback.
    if (address != conn.clientAddress) {
      cout << prefix << "SUBSCRIBE: callback " << cb.host << " is not the subscriber's address" << endl;
      return setStatus(resp, 412);
    }
    return subscribeNew(resp, conn, svc, prefix, address, cb, requested);
  }
  // A host name: ask the DNS service and answer when it replies.
  GenaState& g = genaOf(svc);
  PendingSubscribe* p = new PendingSubscribe;
  p->service = &svc;
  p->connection = &conn;
  p->socket = conn.socket;
  p->clientAddress = conn.clientAddress;
  p->prefix = prefix;
  p->callback = cb;
  p->requested = requested;
  zl::message m;
  vector<unsigned> to;
  to.push_back(DNS_SERVICE);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, DNS_RESOLVE);
  m.set(DNS_NAME, cb.host);
  if (p->post.post(std::move(m), RESOLVE_TIMEOUT_MS, [p](const zl::message& r) { onResolved(p, r); }) ==
      zl::Post::NONE) {
    cout << "resolving failed: no bus" << endl;
    delete p;
    return setStatus(resp, 412);
  }
  g.pending.push_back(p);
  // The answer comes with the reply; the connection's timer must not end
  // it before the look-up's own time-out.
  conn.deferred = true;
  // The timer counts units of 10 ms: a look-up limit of 5000 ms would give 500 plus 100, one
  // second in reserve.
  conn.timer.start(RESOLVE_TIMEOUT_MS / 10 + 100);
}

void handleUnsubscribe(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req) {
  string sid = req.headerValue("SID");
  if (!svc.gena) return setStatus(resp, 412);
  auto it = svc.gena->subscriptions.find(sid);
  if (it == svc.gena->subscriptions.end()) return setStatus(resp, 412);
  cout << logPrefix(conn) << "unsubscribe" << endl;
  freeSubscription(*svc.gena, it->second);
  setStatus(resp, 200);
}

// Starts one delivery and returns; the event is composed when the socket becomes writable. A
// failure here is logged and loses this event, but the subscription stays.
void sendEvent(UpnpService& svc, Subscription& sub, const string& variableName) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cout << "tcp socket: " << strerror(errno) << endl;
    return;
  }
  // The kernel's share of a delivery's buffer stays small too; the rest of
  // a large event waits in the delivery until the subscriber reads.
  int sndbuf = int(EVENT_SEND_BUFFER);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(sub.port);
  to.sin_addr.s_addr = htonl(sub.address);
  // On a non-blocking socket EINPROGRESS is the normal case. Immediate success takes the same
  // path, since the socket is then writable at once.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    cout << "tcp connect: " << strerror(errno) << endl;
    close(fd);
    return;
  }
  GenaState& g = genaOf(svc);
  EventDelivery* d = new EventDelivery;
  d->service = &svc;
  d->socket = fd;
  d->sid = sub.sid;
  d->variableName = variableName;
  g.deliveries[fd] = d;
  UpnpService* s = &svc;
  zl::getRunner()->addSocket(fd, zl::ThinRunner::WRITE, [s](int f, unsigned ev) { onDeliveryReady(s, f, ev); });
  d->timer.setCallback([s, fd]() {
    if (!s->gena) return;
    auto it = s->gena->deliveries.find(fd);
    if (it == s->gena->deliveries.end()) return;
    cout << "notify timeout" << endl;
    closeDelivery(*s->gena, it->second);
  });
  // One limit for the whole delivery, from connecting to the reply: progress does not restart it.
  d->timer.start(DELIVERY_TICKS);
}

void setVariableValue(UpnpService& svc, const string& name, const string& value) {
  auto it = svc.variables.find(name);
  if (it == svc.variables.end()) return;
  StateVariable& var = it->second;
  string old = var.value ? var.value() : string();
  setConstantValue(var, value);
  // An unchanged value sends nothing. A variable that had no value counts as empty text in this
  // comparison.
  if (!var.sendEvents || old == value || !svc.gena) return;
  // sendEvent never changes the subscription map.
  for (const auto& e : svc.gena->subscriptions) {
    // A subscription not yet answered is skipped: its initial event is still to come and will read
    // the new value.
    if (e.second->answered) sendEvent(svc, *e.second, name);
  }
}

void endSubscriptions(UpnpService& svc) {
  GenaState* g = svc.gena;
  if (!g) return;
  while (!g->pending.empty()) {
    PendingSubscribe* p = g->pending.back();
    g->pending.pop_back();
    // Cancelled before p is deleted, since the callback of the post holds p.
    p->post.cancel();
    HttpMessage resp;
    setStatus(resp, 412);
    answerDeferred(*p, resp);
    delete p;
  }
  UpnpContext* ctx = context();
  for (const auto& e : g->subscriptions) {
    // an answer still being written must not start an event afterwards
    HttpConnection* conn = ctx && e.second->answerSocket >= 0 ? findConnection(*ctx, e.second->answerSocket) : nullptr;
    if (conn) conn->afterResponse = nullptr;
  }
  while (!g->subscriptions.empty()) freeSubscription(*g, g->subscriptions.begin()->second);
  while (!g->deliveries.empty()) closeDelivery(*g, g->deliveries.begin()->second);
  // Cleared before the delete, so that a callback testing gena finds null rather than freed state.
  svc.gena = nullptr;
  delete g;
}

}  // namespace upnp
