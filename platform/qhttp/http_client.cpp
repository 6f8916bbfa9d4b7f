/*
 * Carries out one HTTP request at a time on the bus loop, driven by socket events, timers and
 * replies. A request is first written out whole in memory, then goes through name resolution,
 * connecting and, for https, a handshake done by a separate service, before it is sent and the
 * response is fed to the parser. Whatever happens on the way ends in finish, which reports the
 * result once. A connection that may be kept is parked for a next request with the same connection
 * key. Callbacks may cancel or even destroy the client, so code that runs after one must check
 * first.
 */
#include "platform/qhttp/http_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"

namespace http {

// Marks the stack frames that called out to user code; the destructor tells
// them that the client is gone.
struct HttpClient::Guard {
  // The guards form a chain from the newest frame to the oldest, so nested callbacks all get
  // marked when the client goes.
  explicit Guard(HttpClient* c) : c_(c), prev_(c->guards_) { c->guards_ = this; }
  ~Guard() {
    // Once dead is set, c_ points to a destroyed client and must not be touched.
    if (!dead) c_->guards_ = prev_;
  }
  HttpClient* c_;
  Guard* prev_;
  bool dead = false;
};

namespace {

const zl::bool_id TLS_SERVER(1);
const zl::u32_id TLS_CERT(2);
const zl::string_id TLS_CIPHERS(3);
const zl::addr6_id TLS_PEER_ADDR(5);
const zl::string_id TLS_PEER_NAME(7);
const zl::u32_id TLS_VERIFY(9);
const zl::string_id TLS_SNI(15);

// Rounds up: 1 ms gives 1 tick, 5000 ms gives 500, and 0 stays 0.
unsigned ticksOf(unsigned ms) { return (ms + 9) / 10; }

bool gzipInto(const string& in, string& out) {
  z_stream s;
  memset(&s, 0, sizeof s);
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer.
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH can end
  // the stream; any other outcome counts as failure.
  out.resize(unsigned(deflateBound(&s, in.size())) + 32);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = out.size();
  int rc = deflate(&s, Z_FINISH);
  unsigned produced = unsigned(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) return false;
  out.resize(produced);
  return true;
}

string errnoText(const char* what, int err) {
  string r = what;
  r += ": ";
  r += strerror(err);
  return r;
}

}  // namespace

HttpClient::HttpClient(zl::Handler* owner) : owner_(owner), resolver_(owner) {
  parser_.setBodySink([this](const char* p, unsigned len) { return onBody(p, len); });
}

HttpClient::HttpClient(const TlsOptions& tls, unsigned timeoutMs, zl::Handler* owner)
    : owner_(owner), tls_(tls), baseTimeout_(timeoutMs), resolver_(owner) {
  opts_.timeoutMs = timeoutMs;
  parser_.setBodySink([this](const char* p, unsigned len) { return onBody(p, len); });
}

// The guards are marked before anything is torn down, so the frames further up the stack return
// without using the object.
HttpClient::~HttpClient() {
  for (Guard* g = guards_; g; g = g->prev_) g->dead = true;
  guards_ = nullptr;
  cancel();
}

// The time-out goes back to the one the client was constructed with, not to the default of the
// options.
void HttpClient::resetOptions() {
  opts_ = HttpClientOptions();
  opts_.timeoutMs = baseTimeout_;
}

// Moves the text out by a swap, so the stored response is left with an empty body.
string HttpClient::takeBody() {
  string b;
  b.swap(resp_.body);
  return b;
}

// False means the callback destroyed the client, and the caller must return at once without
// touching a member.
bool HttpClient::setState(unsigned s) {
  state_ = s;
  if (!stateCb_) return true;
  Guard g(this);
  // The call runs on a copy, because the callback may replace stateCb_ or destroy the client that
  // holds it.
  function<void(unsigned)> cb = stateCb_;
  cb(s);
  return !g.dead;
}

// --- starting --------------------------------------------------------------

bool HttpClient::start(const char* method, const HttpRequest& req, const string* body, unsigned enc) {
  // False is given only for a client that is already busy. Other failures, even a bad URL, arrive
  // through the result callback.
  if (active_) return false;
  active_ = true;
  paused_ = false;
  moverDeclined_ = false;
  method_ = method;
  req_ = req;
  hasBody_ = body != nullptr;
  body_ = body ? *body : string();
  encoding_ = enc;
  authTried_ = false;
  retried_ = false;
  discardBody_ = false;
  failPending_ = false;
  pendingError_.clear();
  resp_ = HttpResponse();
  parser_.reset(method_ == "HEAD");
  parser_.setBodyLimit(opts_.bodyLimit);
  authValue_ = auth_ ? auth_->preemptive() : string();

  string err;
  if (!buildRequest(&err)) {
    finishLater(err);
    return true;
  }
  // Started once per request and not restarted by progress, so it also covers a retry and the
  // second round after a challenge.
  if (opts_.totalTimeoutMs) {
    totalTimer_.setCallback([this] { fail("timeout"); });
    totalTimer_.start(ticksOf(opts_.totalTimeoutMs));
  }
  string key = connectionKey();
  // The idle watch has to go first, since its handler would close the connection as soon as the
  // answer arrives.
  if (idle_ && key == connKey_ && opts_.keepAlive) {
    // keep-alive: the next request goes on the open connection
    zl::getRunner()->removeSocket(fd_);
    idle_ = false;
    reused_ = true;
    onReady();
    return true;
  }
  closeConnection();
  beginConnect();
  return true;
}

// Builds out_ from the stored request alone, so it can run again once authValue_ holds an answer
// to a challenge. On failure out_ is left as it was.
bool HttpClient::buildRequest(string* err) {
  const Uri& u = req_.uri;
  if (!u.valid()) {
    *err = "bad URL";
    return false;
  }
  if (u.scheme != "http" && u.scheme != "https") {
    *err = "unsupported scheme " + u.scheme;
    return false;
  }
  // The header list refuses CR/LF on add; a request assembled by hand is
  // checked again here.
  for (const HttpHeader& h : req_.headers)
    if (!HttpHeaders::validName(h.name) || !HttpHeaders::validValue(h.value)) {
      *err = "bad request header";
      return false;
    }
  // A blank or control character in the path would break up the request line.
  for (char c : u.path)
    if ((unsigned char)c <= 0x20 || c == 0x7f) {
      *err = "bad URL";
      return false;
    }
  string payload;
  if (hasBody_) {
    if (encoding_ == ENCODING_GZIP) {
      if (!gzipInto(body_, payload)) {
        *err = "body compression failed";
        return false;
      }
    } else if (encoding_ == ENCODING_IDENTITY) {
      payload = body_;
    } else {
      *err = "unknown content encoding";
      return false;
    }
  }
  // An empty path becomes "/", and "a/b" becomes "/a/b".
  string path = u.path.empty() ? string("/") : u.path;
  if (path[0] != '/') path = "/" + path;

  out_.clear();
  outPos_ = 0;
  out_.reserve(256 + payload.size());
  out_ += method_;
  out_ += " ";
  out_ += path;
  out_ += " HTTP/1.1\r\n";
  if (!req_.headers.hasHeader("Host")) {
    out_ += "Host: ";
    out_ += u.hostPort();
    out_ += "\r\n";
  }
  for (const HttpHeader& h : req_.headers) {
    // framing is ours
    if (equalsNoCase(h.name, "Content-Length") || equalsNoCase(h.name, "Transfer-Encoding") ||
        equalsNoCase(h.name, "Connection"))
      continue;
    if (encoding_ == ENCODING_GZIP && equalsNoCase(h.name, "Content-Encoding")) continue;
    out_ += h.name;
    out_ += ": ";
    out_ += h.value;
    out_ += "\r\n";
  }
  // An Authorization header given by the caller wins over the stored credentials.
  if (!authValue_.empty() && !req_.headers.hasHeader("Authorization")) {
    out_ += "Authorization: ";
    out_ += authValue_;
    out_ += "\r\n";
  }
  if (hasBody_ && encoding_ == ENCODING_GZIP) out_ += "Content-Encoding: gzip\r\n";
  // These methods state a length even without a body, so an empty POST carries "Content-Length:
  // 0".
  if (hasBody_ || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    out_ += "Content-Length: ";
    out_ += to_string(unsigned(payload.size()));
    out_ += "\r\n";
  }
  if (!opts_.keepAlive) out_ += "Connection: close\r\n";
  out_ += "\r\n";
  out_ += payload;
  return true;
}

// An open connection is reused only if this text is the same for the new request. Routing options
// are part of it, so changing the target, the vrf or the source address leads to a new connection.
string HttpClient::connectionKey() const {
  string k = req_.uri.scheme;
  k += " ";
  k += req_.uri.host;
  k += " ";
  k += to_string(unsigned(req_.uri.effectivePort()));
  if (opts_.hasTarget) {
    k += " ";
    k += opts_.target.str(false);
  }
  k += " ";
  k += to_string(opts_.vrf);
  k += " ";
  k += opts_.source.str(false);
  if (req_.uri.isHttps()) {
    // a connection made with other TLS settings is not the same peer
    k += tls_.verify ? " v" : " -";
    k += tls_.checkName ? "n " : "- ";
    k += to_string(tls_.certificate);
    k += " ";
    k += tls_.peerName;
    k += " ";
    k += tls_.cipherList;
  }
  return k;
}

// --- connecting --------------------------------------------------------------

void HttpClient::beginConnect() {
  reused_ = false;
  connKey_ = connectionKey();
  addrs_.clear();
  addrIdx_ = 0;
  lastConnectError_.clear();
  IPAddr6 a;
  // A target set in the options comes before an address written in the URL; the resolver is asked
  // only when neither is there.
  if (opts_.hasTarget) {
    addrs_.push_back(opts_.target);
  } else if (req_.uri.hostAddress(&a)) {
    addrs_.push_back(a);
  }
  // Armed before resolving, so the time-out covers that step too.
  armIdle();
  if (!addrs_.empty()) {
    connectNext();
    return;
  }
  if (!setState(STATE_RESOLVING)) return;
  resolver_.resolve(req_.uri.host, opts_.timeoutMs,
                    [this](const vector<IPAddr6>& list, const string& err) { onResolved(list, err); });
}

void HttpClient::onResolved(const vector<IPAddr6>& list, const string& err) {
  if (list.empty()) {
    finish(err.empty() ? string("could not resolve ") + req_.uri.host : err);
    return;
  }
  addrs_ = list;
  addrIdx_ = 0;
  connectNext();
}

// Tries addresses in order until one connect is under way. The index moves on before the attempt,
// so a later call from onConnectDone or onTimeout goes on with the next address.
void HttpClient::connectNext() {
  while (addrIdx_ < addrs_.size()) {
    IPAddr6 a = addrs_[addrIdx_++];
    bool v4 = a.isIPv4();
    int fd = vrf::socket(opts_.vrf, v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastConnectError_ = errnoText("socket", errno);
      continue;
    }
    // A source address is bound only for targets of its own family; the others connect without it.
    if (!opts_.source.empty() && opts_.source.isIPv4() == v4) {
      sockaddr_in6 sa;
      opts_.source.initSockaddr(&sa, 0);
      socklen_t sl = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sl) != 0) {
        lastConnectError_ = errnoText("bind", errno);
        close(fd);
        continue;
      }
    }
    sockaddr_in6 sa;
    a.initSockaddr(&sa, htons(req_.uri.effectivePort()));
    // Matches fe80::/10, where the top two bits of the second byte are 10: 0x9a & 0xc0 is 0x80.
    // Such link-local addresses need an interface to be reachable.
    if (!v4 && opts_.linkDevice && sa.sin6_addr.s6_addr[0] == 0xfe && (sa.sin6_addr.s6_addr[1] & 0xc0) == 0x80)
      sa.sin6_scope_id = opts_.linkDevice;
    socklen_t sl = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sl);
    // A non-blocking connect normally reports EINPROGRESS. One that succeeds at once takes the
    // same way, as its socket is writable straight away.
    if (rc != 0 && errno != EINPROGRESS) {
      lastConnectError_ = errnoText("connect", errno);
      close(fd);
      continue;
    }
    ++opened_;
    // Stored before the state callback runs, so that a cancel or destruction in there closes the
    // descriptor.
    fd_ = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!setState(STATE_CONNECTING)) return;
    zl::getRunner()->addSocket(fd_, zl::ThinRunner::WRITE, [this](int f, unsigned ev) { onSocket(f, ev); });
    return;
  }
  finish(lastConnectError_.empty() ? string("could not connect") : lastConnectError_);
}

void HttpClient::onConnectDone() {
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says that the attempt is over; SO_ERROR tells how it went.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) {
    lastConnectError_ = errnoText("connect", err);
    zl::getRunner()->removeSocket(fd_);
    close(fd_);
    fd_ = -1;
    connectNext();
    return;
  }
  // This watch served the connect alone. What follows either hands the socket to the TLS service
  // or watches it for other events.
  zl::getRunner()->removeSocket(fd_);
  armIdle();
  if (req_.uri.isHttps()) {
    startTls();
    return;
  }
  onReady();
}

void HttpClient::startTls() {
  // The descriptor moves to tcpFd_ while the service works, so closeConnection no longer owns it
  // and cancelKestrad does.
  tcpFd_ = fd_;
  fd_ = -1;
  tlsFrom_ = owner_ ? owner_ : zl::getLooper();
  if (!tlsFrom_) {
    finish("TLS service unavailable");
    return;
  }
  zl::message m;
  vector<unsigned> to;
  to.push_back(TLS_SERVICE);
  m.set(SYS_TO, to);
  m.set(SYS_CMD, unsigned(TLS_CMD_START));
  m.set(SYS_FD, uint32_t(tcpFd_));
  m.set(TLS_SERVER, false);
  if (tls_.certificate && tls_.certificate != 0xffffffffu) m.set(TLS_CERT, tls_.certificate);
  m.set(TLS_VERIFY, tls_.verify ? 2u : 0u);
  IPAddr6 literalAddr;
  bool literal = req_.uri.hostAddress(&literalAddr);
  // A fully qualified name ("good.test.") is the same name without its
  // final dot, the form server name indication and certificates use.
  string name = req_.uri.host;
  // The size test leaves a name that is only "." as it is.
  if (name.size() > 1 && name.back() == '.') name.resize(name.size() - 1);
  if (tls_.verify && tls_.checkName) {
    // A literal address is checked against the certificate's IP names, a
    // host name (or the caller's expected name) against its DNS names.
    if (tls_.peerName.empty() && literal)
      m.set(TLS_PEER_ADDR, literalAddr);
    else
      m.set(TLS_PEER_NAME, tls_.peerName.empty() ? name : tls_.peerName);
  }
  if (!literal) m.set(TLS_SNI, name);
  if (!tls_.cipherList.empty()) m.set(TLS_CIPHERS, tls_.cipherList);
  // The id is kept so that cancelKestrad can withdraw the post when the request ends early.
  tlsPost_ = tlsFrom_->postMessage(std::move(m), opts_.timeoutMs, [this](const zl::message& r) { onTlsReply(r); });
}

void HttpClient::onTlsReply(const zl::message& r) {
  // The post is over, so its id is cleared before any finish below could try to cancel it.
  tlsPost_ = 0xffffffffu;
  // The TLS service holds its own copy of the encrypted socket.
  if (tcpFd_ >= 0) close(tcpFd_);
  tcpFd_ = -1;
  if (zl::isError(r)) {
    uint32_t code = zl::getErrno(r);
    string text = zl::getError(r);
    if (code == ERR_NOPATH) {
      finish("TLS service unavailable");
    } else if (code == ERR_TIMEOUT) {
      finish("TLS handshake timeout");
    } else {
      finish(text.empty() ? string("TLS handshake failed") : "TLS: " + text);
    }
    return;
  }
  const uint32_t* fd = r.find(SYS_FD);
  if (!fd) {
    finish("TLS service gave no socket");
    return;
  }
  // The reply's descriptor is ours now.
  fd_ = fcntl(int(*fd), F_DUPFD_CLOEXEC, 0);
  close(int(*fd));
  if (fd_ < 0) {
    finish(errnoText("dup", errno));
    return;
  }
  // Sending and reading both count on EAGAIN to return to the loop, so the socket must not block.
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  armIdle();
  onReady();
}

void HttpClient::onReady() {
  if (!setState(STATE_CONNECTED)) return;
  // The callback may have cancelled the request without destroying the client.
  if (!active_) return;
  sendRequest();
}

void HttpClient::sendRequest() {
  outPos_ = 0;
  armIdle();
  // Reading is watched from the start, so an early answer or a close is noticed while the request
  // is still going out.
  zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ | zl::ThinRunner::WRITE,
                             [this](int f, unsigned ev) { onSocket(f, ev); });
}

// --- the socket --------------------------------------------------------------

void HttpClient::onSocket(int fd, unsigned events) {
  if (fd != fd_) return;
  if (state_ == STATE_CONNECTING) {
    onConnectDone();
    return;
  }
  if ((events & zl::ThinRunner::WRITE) && outPos_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // Saved first, because retryOnFresh makes system calls that can change errno.
      int e = errno;
      if (retryOnFresh()) return;
      finish(errnoText("send", e));
      return;
    }
    if (n > 0) {
      outPos_ += unsigned(n);
      armIdle();
    }
    // With everything sent, the write watch must go: a writable socket would otherwise wake the
    // loop again and again.
    if (outPos_ >= out_.size()) zl::getRunner()->changeSocket(fd_, paused_ ? 0u : unsigned(zl::ThinRunner::READ));
  }
  // Every event other than WRITE leads to a read, where recv tells data, end and error apart.
  if (events & ~unsigned(zl::ThinRunner::WRITE)) handleRead();
}

// Reads until the socket has no more data, the request ends or reading is paused. With a mover
// set, a plain body bypasses the buffer and the parser only counts it.
void HttpClient::handleRead() {
  char buf[65536];
  while (active_ && !paused_) {
    if (mover_ && !moverDeclined_ && !discardBody_ && parser_.plainBody()) {
      if (!moveBody()) return;
      continue;
    }
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      int e = errno;
      if (retryOnFresh()) return;
      finish(errnoText("recv", e));
      return;
    }
    if (n == 0) {
      onEnd();
      return;
    }
    armIdle();
    unsigned pos = 0;
    // One read can hold several parts. If 500 bytes start with a 200-byte header block, the first
    // feed uses 200 and returns HEADERS, and the next gets the remaining 300.
    while (pos < unsigned(n)) {
      unsigned used = 0;
      // While this is set, fail only records the error, so the parser is not reset or abandoned in
      // the middle of its work.
      inFeed_ = true;
      MessageParser::Result r = parser_.feed(buf + pos, unsigned(n) - pos, &used);
      inFeed_ = false;
      pos += used;
      if (r == MessageParser::MORE) break;
      if (r == MessageParser::HEADERS) {
        Guard g(this);
        inFeed_ = true;
        onHeaders();
        // Even clearing inFeed_ would write to freed memory here.
        if (g.dead) return;
        inFeed_ = false;
        if (!active_ || failPending_) {
          if (failPending_) finish(pendingError_);
          return;
        }
        if (parser_.done()) {  // no body (HEAD, 204, 304, length 0)
          onComplete();
          return;
        }
        continue;
      }
      if (r == MessageParser::DONE) {
        onComplete();
        return;
      }
      // ERROR or STOPPED
      if (failPending_) {
        finish(pendingError_);
      } else if (active_) {
        finish(r == MessageParser::STOPPED ? string("download stopped") : parser_.error());
      }
      return;
    }
    // A failure recorded during feed is carried out here when the parser still answered MORE.
    if (failPending_) {
      finish(pendingError_);
      return;
    }
  }
}

// On a kept connection the close may mean that the server never saw the request. Otherwise the
// parser decides whether the response is complete, as it can be for a body that ends with the
// connection.
void HttpClient::onEnd() {
  if (retryOnFresh()) return;
  MessageParser::Result r = parser_.finish();
  if (r == MessageParser::DONE) {
    onComplete();
  } else {
    finish(parser_.error());
  }
}

// True tells handleRead to go on. The mover returns the bytes it took, 0 for the end of the
// stream, or -2 to decline; any other negative value leaves the request open until the next socket
// event.
bool HttpClient::moveBody() {
  function<long(int, uint64_t)> mover = mover_;
  long m = mover(fd_, parser_.bodyLeft());
  if (!active_) return false;  // the mover failed the request
  if (failPending_) {
    finish(pendingError_);
    return false;
  }
  if (m == -2) {
    // Not for the mover: the parser's sink takes this body.
    moverDeclined_ = true;
    return true;
  }
  if (m < 0) return false;
  if (m == 0) {
    onEnd();
    return false;
  }
  armIdle();
  // The parser has not seen these bytes, so it is told their number to keep track of where the
  // body ends.
  MessageParser::Result r = parser_.skipBody(uint64_t(m));
  if (r == MessageParser::DONE) {
    onComplete();
    return false;
  }
  if (r == MessageParser::ERROR) {
    finish(parser_.error());
    return false;
  }
  return true;
}

// False makes the parser stop. The data goes to the first taker in this order: the data callback,
// the body descriptor, the response in memory.
bool HttpClient::onBody(const char* p, unsigned n) {
  if (!active_ || failPending_) return false;
  // The body of a challenge is still read to its end, which leaves the connection fit for the
  // second request.
  if (discardBody_) return true;
  if (dataCb_) {
    function<bool(const char*, unsigned)> cb = dataCb_;
    bool go = cb(p, n);
    return go && active_ && !failPending_;
  }
  if (bodyFd_ >= 0) {
    while (n > 0) {
      ssize_t w = write(bodyFd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(errnoText("write", errno));
        return false;
      }
      // write may take only part of the data, so the loop goes on with the rest.
      p += w;
      n -= unsigned(w);
    }
    return true;
  }
  resp_.body.append(p, n);
  return true;
}

void HttpClient::onHeaders() {
  resp_.status = parser_.status();
  // authTried_ allows one answer per request; a second 401 is handed to the caller as an ordinary
  // response.
  if (resp_.status == 401 && auth_ && !authTried_ && !auth_->empty()) {
    vector<string> ch = parser_.headers().getHeaders("WWW-Authenticate");
    string value;
    if (auth_->answer(ch, method_, req_.uri.path.empty() ? string("/") : req_.uri.path, &value)) {
      authTried_ = true;
      authValue_ = value;
      discardBody_ = true;  // this response is only the challenge
      return;
    }
  }
  setState(STATE_RECEIVING);
}

void HttpClient::onComplete() {
  // Worked out first, because the parser's state is reset below before the second round.
  bool keep = parser_.keepAlive() && opts_.keepAlive;
  if (discardBody_) {
    // answer the challenge: same request, with credentials
    discardBody_ = false;
    string err;
    buildRequest(&err);
    parser_.reset(method_ == "HEAD");
    if (keep) {
      reused_ = false;  // a failure now is a real one
      sendRequest();
    } else {
      closeConnection();
      beginConnect();
    }
    return;
  }
  resp_.failed = false;
  resp_.status = parser_.status();
  resp_.reason = parser_.reason();
  resp_.headers = parser_.headers();
  resp_.contentLength = parser_.contentLength();
  if (keep) {
    // park the connection; a readable idle socket (close or stray bytes)
    // ends it
    idle_ = true;
    zl::getRunner()->addSocket(fd_, zl::ThinRunner::READ, [this](int f, unsigned ev) { onIdleSocket(f, ev); });
  } else {
    closeConnection();
  }
  // Comes after the parking, so a request started from the result callback can already use the
  // idle connection.
  finish(string());
}

void HttpClient::onIdleSocket(int fd, unsigned) {
  if (fd == fd_ && idle_) closeConnection();
}

bool HttpClient::retryOnFresh() {
  // A kept connection that the server closed before answering: once more on
  // a new connection.
  if (!reused_ || retried_ || parser_.started()) return false;
  // One retry per request. True means the request is already under way again, and the caller must
  // return without touching the socket.
  retried_ = true;
  closeConnection();
  // out_ still holds the whole request and sendRequest starts again at its first byte, so only the
  // parser needs a reset.
  parser_.reset(method_ == "HEAD");
  beginConnect();
  return true;
}

// --- time-outs and the end -----------------------------------------------------

void HttpClient::armIdle() {
  idleTimer_.setCallback([this] { onTimeout(); });
  // Starting the timer anew at each sign of progress makes it measure silence, not the whole
  // duration. A time-out of 0 falls back to 5000 ms, which is 500 ticks.
  idleTimer_.start(ticksOf(opts_.timeoutMs ? opts_.timeoutMs : 5000));
}

void HttpClient::onTimeout() {
  if (!active_) return;
  if (state_ == STATE_RESOLVING) {
    finish(string("could not resolve ") + req_.uri.host);
    return;
  }
  // Each address gets a full period of its own; only the last one to time out fails the request.
  if (state_ == STATE_CONNECTING && addrIdx_ < addrs_.size()) {
    // try the next address
    zl::getRunner()->removeSocket(fd_);
    close(fd_);
    fd_ = -1;
    lastConnectError_ = "connect: timeout";
    armIdle();
    connectNext();
    return;
  }
  finish("timeout");
}

void HttpClient::fail(const string& text) {
  if (!active_) return;
  // Inside the parser (a sink or a callback below it) the end waits until
  // the parser returned.
  if (inFeed_) {
    failPending_ = true;
    pendingError_ = text;
    return;
  }
  finish(text);
}

void HttpClient::pauseReading() {
  if (!active_ || paused_) return;
  paused_ = true;
  // Silence is expected during a pause, so only the total time-out keeps running.
  idleTimer_.stop();
  // The comparison relies on the order of the state values. Unsent request data still goes out
  // during a pause.
  if (fd_ >= 0 && state_ >= STATE_CONNECTED)
    zl::getRunner()->changeSocket(fd_, outPos_ < out_.size() ? unsigned(zl::ThinRunner::WRITE) : 0u);
}

void HttpClient::resumeReading() {
  if (!paused_) return;
  paused_ = false;
  if (!active_) return;
  armIdle();
  if (fd_ >= 0 && state_ >= STATE_CONNECTED) {
    unsigned flags = zl::ThinRunner::READ;
    if (outPos_ < out_.size()) flags |= zl::ThinRunner::WRITE;
    // Level-triggered: what waits in the socket is read on the next pass.
    zl::getRunner()->changeSocket(fd_, flags);
  }
}

// Ends the request from a zero-delay timer, so start returns before the result callback runs. The
// text is stored because the caller's string may be gone by then.
void HttpClient::finishLater(const string& error) {
  laterError_ = error;
  laterTimer_.setCallback([this] { finish(laterError_); });
  laterTimer_.start(0);
}

// Withdraws a pending handshake and closes the socket lent to it. Both fields return to their
// unset values, so a second call does nothing.
void HttpClient::cancelKestrad() {
  if (tlsFrom_ && tlsPost_ != 0xffffffffu) tlsFrom_->cancelPost(tlsPost_);
  tlsPost_ = 0xffffffffu;
  if (tcpFd_ >= 0) close(tcpFd_);
  tcpFd_ = -1;
}

void HttpClient::closeConnection() {
  if (fd_ >= 0) {
    // Unwatched before the close, since the system may give the same number to the next descriptor
    // opened.
    zl::getRunner()->removeSocket(fd_);
    close(fd_);
  }
  fd_ = -1;
  idle_ = false;
  reused_ = false;
}

// Drops everything without a report: state_ is set directly, so neither the state nor the result
// callback runs.
void HttpClient::cancel() {
  cancelKestrad();
  resolver_.cancel();
  idleTimer_.stop();
  totalTimer_.stop();
  laterTimer_.stop();
  closeConnection();
  active_ = false;
  paused_ = false;
  failPending_ = false;
  discardBody_ = false;
  state_ = STATE_IDLE;
}

void HttpClient::finish(const string& error) {
  if (!active_) return;
  // Cleared before any callback, so the result is given only once and a callback can start the
  // next request.
  active_ = false;
  paused_ = false;
  failPending_ = false;
  idleTimer_.stop();
  totalTimer_.stop();
  laterTimer_.stop();
  resolver_.cancel();
  cancelKestrad();
  // An empty text means success and leaves a parked connection open. After an error the connection
  // is closed, the status is 0 and a partly received body is dropped.
  if (!error.empty()) {
    closeConnection();
    resp_.failed = true;
    resp_.error = error;
    resp_.status = 0;
    resp_.body.clear();
  }
  if (!setState(error.empty() ? STATE_DONE : STATE_ERROR)) return;
  if (resultCb_) {
    function<void(const HttpResponse&)> cb = resultCb_;
    cb(resp_);  // may destroy the client: nothing after this
  }
}

}  // namespace http
