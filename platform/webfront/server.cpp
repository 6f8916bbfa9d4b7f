/*
 * Serves HTTP clients from the event loop, without blocking on a socket. Bytes received on a
 * connection are fed to its parser; a complete request is posted as a message to the servlet its
 * path is routed to, and the reply is written back before the next request is taken up. The busy
 * flag and the socket's event mask keep a connection to one request at a time, while its single
 * timer serves as head deadline or idle limit, depending on the phase. Connections end through
 * drop, or in the destructor.
 */
#include "platform/webfront/server.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "platform/qweb/servlet_message.h"

namespace webfront {

namespace {

// Converts to the timers' 10 ms ticks, rounding up so that a short time never becomes zero: 1 ms
// gives 1 tick, 25 ms gives 3.
unsigned ticksOf(unsigned ms) { return (ms + 9) / 10; }

const unsigned READ_CHUNK = 16384;

}  // namespace

Server::~Server() {
  // Frees the connections directly, because drop would erase from conns_ during this walk. A
  // pending post is cancelled first, since its callback holds both this and c.
  for (Conn* c : conns_) {
    if (c->post != 0xffffffffu) loop_->cancelPost(c->post);
    zl::getRunner()->removeSocket(c->fd);
    close(c->fd);
    delete c;
  }
  conns_.clear();
  if (listenFd_ >= 0) {
    zl::getRunner()->removeSocket(listenFd_);
    close(listenFd_);
  }
}

bool Server::start(string* err) {
  bool v4 = cfg_.listen.isIPv4();
  listenFd_ = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *err = string("socket: ") + strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!v4) {
    int zero = 0;  // "::" takes IPv4 clients too
    setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sockaddr_in6 sa;
  cfg_.listen.initSockaddr(&sa, htons(uint16_t(cfg_.port)));
  socklen_t sl = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sl) != 0 || listen(listenFd_, 64) != 0) {
    *err = string("bind: ") + strerror(errno);
    return false;
  }
  // Asks the kernel for the port really bound, which differs from the configured one when that is
  // 0.
  sockaddr_in6 got;
  socklen_t gl = sizeof got;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&got), &gl);
  port_ = ntohs(got.sin6_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port : got.sin6_port);
  zl::getRunner()->addSocket(listenFd_, zl::ThinRunner::READ, [this](int, unsigned) { onAccept(); });
  return true;
}

void Server::onAccept() {
  while (true) {
    sockaddr_in6 sa;
    socklen_t sl = sizeof sa;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    IPAddr6 client;
    client = *reinterpret_cast<sockaddr*>(&sa);
    // Checked before the total, so an address that is at its share never causes another connection
    // to be evicted.
    if (fromClient(client) >= cfg_.maxPerClient) {
      close(fd);  // this address holds its share already
      continue;
    }
    if (conns_.size() >= cfg_.maxConnections) {
      Conn* v = evictable();
      if (!v) {
        close(fd);  // every place is serving a request: refused at once
        continue;
      }
      drop(v);
    }
    Conn* c = new Conn;
    c->fd = fd;
    c->client = client;
    c->clientPort = ntohs(sa.sin6_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port : sa.sin6_port);
    c->parser.reset();
    c->parser.setBodyLimit(cfg_.bodyLimit);
    c->parser.setBodySink([c](const char* p, unsigned n) {
      c->body.append(p, n);
      return true;
    });
    conns_.push_back(c);
    // The head deadline runs from the accept, so a client that connects and sends nothing is cut
    // by it as well.
    startHead(c);
    zl::getRunner()->addSocket(fd, zl::ThinRunner::READ, [this, c](int, unsigned ev) { onConn(c, ev); });
  }
}

unsigned Server::fromClient(const IPAddr6& a) const {
  unsigned n = 0;
  for (const Conn* c : conns_)
    if (c->client == a) ++n;
  return n;
}

// Chooses the connection to give up when all places are taken, or null when each is busy. An
// unfinished request goes before an idle connection, and within each group the oldest goes first:
// at tick 1000, a request begun at 400 (age 600) is chosen over one begun at 900 (age 100).
Server::Conn* Server::evictable() const {
  uint32_t now = zl::getJiffies();
  Conn* partial = nullptr;
  Conn* idle = nullptr;
  for (Conn* c : conns_) {
    if (c->busy || c->dead) continue;
    if (c->reqStart) {
      // The slowest partial request: the one that started longest ago.
      if (!partial || now - c->reqStart > now - partial->reqStart) partial = c;
    } else if (!idle || now - c->active > now - idle->active) {
      idle = c;
    }
  }
  return partial ? partial : idle;
}

void Server::armIdle(Conn* c) {
  c->active = zl::getJiffies();
  // Without this return, a client sending its head byte by byte would push the deadline back with
  // each byte.
  if (c->headStart) return;  // the head's deadline stands
  c->idle.setCallback([this, c] {
    if (c->post != 0xffffffffu) return;  // the servlet's time-out applies
    drop(c);
  });
  c->idle.start(ticksOf(cfg_.idleTimeoutMs));
}

void Server::startHead(Conn* c) {
  uint32_t now = zl::getJiffies();
  // Zero means that no head is being read, so a tick count of 0 is stored as 1.
  c->headStart = now ? now : 1;
  c->reqStart = c->headStart;
  c->active = now;
  c->idle.setCallback([this, c] { drop(c); });
  c->idle.start(ticksOf(cfg_.headTimeoutMs));
}

void Server::onConn(Conn* c, unsigned events) {
  if ((events & zl::ThinRunner::WRITE) && c->outPos < c->out.size()) {
    flush(c);
    return;
  }
  if (c->busy || c->dead) return;
  char buf[READ_CHUNK];
  ssize_t n = recv(c->fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) drop(c);
    return;
  }
  if (n == 0) {
    drop(c);
    return;
  }
  // On a kept-alive connection this arms the idle time first; process then calls startHead, which
  // replaces it with the head deadline.
  armIdle(c);
  c->in.append(buf, unsigned(n));
  process(c);
}

void Server::process(Conn* c) {
  while (!c->dead && !c->busy && !c->in.empty()) {
    if (!c->headStart && !c->inBody) startHead(c);
    unsigned used = 0;
    http::MessageParser::Result r = c->parser.feed(c->in.data(), c->in.size(), &used);
    c->in.erase(0, used);
    if (r == http::MessageParser::MORE) return;
    if (r == http::MessageParser::HEADERS) {
      // Clearing headStart lets armIdle take effect again, so a body is bounded by the idle time
      // between pieces and not by the head deadline. reqStart stays set, so the request still
      // counts as partial for evictable.
      c->headStart = 0;
      c->inBody = true;
      armIdle(c);
      if (c->parser.version() >= 11 &&
          http::equalsNoCase(c->parser.headers().getHeader("Expect"), "100-continue")) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        send(c->fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
      }
      if (!c->parser.done()) continue;
      // A request without a body is complete here. Going round again would end the loop if c->in
      // is now empty, and the request would not be dispatched.
      r = http::MessageParser::DONE;
    }
    if (r == http::MessageParser::DONE) {
      dispatch(c);
      continue;
    }
    // malformed or too large: answer and close
    const string& e = c->parser.error();
    // The status depends on the parser's exact error texts; a text that matches neither gives 400.
    unsigned st = e == "header block too large" ? 431 : e == "body too large" ? 413 : 400;
    c->in.clear();
    sendSimple(c, st, true);
    return;
  }
}

void Server::dispatch(Conn* c) {
  c->busy = true;
  c->headStart = 0;
  c->reqStart = 0;
  c->inBody = false;
  c->idle.stop();  // the servlet's time-out applies
  // nothing more is read until this request is answered
  zl::getRunner()->changeSocket(c->fd, 0);
  c->closeAfter = !c->parser.keepAlive();
  c->head = c->parser.method() == "HEAD";
  string target = c->parser.target();
  // absolute form: keep the path and query
  int scheme = target.find("://");
  if (target.size() && target[0] != '/' && scheme > 0) {
    int slash = target.find('/', unsigned(scheme) + 3);
    target = slash < 0 ? string("/") : target.substr(unsigned(slash));
  }
  if (target.empty() || target[0] != '/') {
    sendSimple(c, 400, true);
    return;
  }
  web::Request req(c->parser.method(), target);
  const Route* route = cfg_.match(req.path());
  if (!route) {
    sendSimple(c, 404, c->closeAfter);
    return;
  }
  req.headers() = c->parser.headers();
  if (c->parser.chunked()) {
    // the servlet gets the whole body: its length replaces the chunking
    req.headers().removeHeader("Transfer-Encoding");
    req.headers().setHeader("Content-Length", to_string(unsigned(c->body.size())));
  }
  req.setBody(c->body);
  req.setClientAddress(c->client);
  c->body.clear();
  zl::message m = web::requestToMessage(req, c->clientPort);
  vector<unsigned> to;
  to.push_back(route->service);
  to.push_back(route->handler);
  m.set(SYS_TO, to);
  c->post = loop_->postMessage(std::move(m), cfg_.replyTimeoutMs, [this, c](const zl::message& r) { onReply(c, r); });
}

void Server::onReply(Conn* c, const zl::message& r) {
  // Cleared before anything is sent: while post is set the idle callback returns without dropping,
  // so a client that stops reading the answer would not be cut.
  c->post = 0xffffffffu;
  if (c->dead) return;
  if (zl::isError(r)) {
    uint32_t code = zl::getErrno(r);
    sendSimple(c, code == ERR_NOPATH ? 503 : code == ERR_TIMEOUT ? 504 : 502, c->closeAfter);
    return;
  }
  web::Response resp;
  if (!web::responseFromMessage(r, resp)) {
    sendSimple(c, 502, c->closeAfter);
    return;
  }
  string headers;
  for (const http::HttpHeader& h : resp.headers()) {
    // sendResponse writes the length and connection headers itself; passing on the servlet's would
    // send them twice or let them contradict the real framing.
    if (http::equalsNoCase(h.name, "Content-Length") || http::equalsNoCase(h.name, "Transfer-Encoding") ||
        http::equalsNoCase(h.name, "Connection"))
      continue;
    headers += h.name;
    headers += ": ";
    headers += h.value;
    headers += "\r\n";
  }
  sendResponse(c, resp.status(), resp.statusText(), headers, resp.body());
}

void Server::sendSimple(Conn* c, unsigned status, bool closeIt) {
  c->busy = true;
  c->headStart = 0;
  c->reqStart = 0;
  c->inBody = false;
  // Can only add the wish to close; a false argument leaves an earlier decision to close standing.
  if (closeIt) c->closeAfter = true;
  sendResponse(c, status, string(), string(), string());
}

void Server::sendResponse(Conn* c, unsigned status, const string& text, const string& headers, const string& body) {
  string& o = c->out;
  o.clear();
  c->outPos = 0;
  o.reserve(128 + headers.size() + body.size());
  o += "HTTP/1.1 ";
  o += to_string(status);
  o += " ";
  o += text.empty() ? string(web::reasonPhrase(status)) : text;
  o += "\r\n";
  o += headers;
  // These statuses carry neither a length nor a body. A HEAD answer differs: it keeps the
  // Content-Length and omits just the body.
  bool noBody = status == 204 || status == 304 || status < 200;
  if (!noBody) {
    o += "Content-Length: ";
    o += to_string(unsigned(body.size()));
    o += "\r\n";
  }
  if (c->closeAfter) o += "Connection: close\r\n";
  o += "\r\n";
  if (!noBody && !c->head) o += body;
  // Must come before flush, which may finish at once and switch the socket back to reading.
  zl::getRunner()->changeSocket(c->fd, zl::ThinRunner::WRITE);
  armIdle(c);  // an answer the client does not take ends after the idle time
  flush(c);
}

void Server::flush(Conn* c) {
  while (c->outPos < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      drop(c);
      return;
    }
    // After a partial send the rest goes out from here: with 50000 bytes and 20000 taken, the next
    // send starts at 20000. On EAGAIN, onConn resumes when the socket is writable.
    c->outPos += unsigned(n);
    armIdle(c);
  }
  // written
  if (c->closeAfter) {
    drop(c);
    return;
  }
  c->out.clear();
  c->outPos = 0;
  // Must be cleared before process, whose loop does not run while busy is set. Bytes already in
  // c->in raise no new socket event, so process has to be called from here.
  c->busy = false;
  c->parser.reset();
  zl::getRunner()->changeSocket(c->fd, zl::ThinRunner::READ);
  process(c);  // a pipelined next request
}

void Server::drop(Conn* c) {
  if (c->dead) return;
  // Makes a second drop harmless and ends the loop in process, which reads the flag after dispatch
  // returns.
  c->dead = true;
  for (unsigned i = 0; i < conns_.size(); ++i)
    if (conns_[i] == c) {
      conns_.erase(conns_.begin() + i);
      break;
    }
  if (c->post != 0xffffffffu) loop_->cancelPost(c->post);
  c->post = 0xffffffffu;
  c->idle.stop();
  // Unregistered before the close, because the kernel may give the same descriptor number to the
  // next accepted connection.
  zl::getRunner()->removeSocket(c->fd);
  close(c->fd);
  c->fd = -1;
  // callers up the stack may still look at it
  zl::getRunner()->addTimer(0, [c] { delete c; });
}

}  // namespace webfront
