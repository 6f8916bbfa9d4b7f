// http::HttpClient: one asynchronous HTTP/1.1 client on the process's loop.
//
//   http::HttpClient c;
//   c.setResultCallback([](const http::HttpResponse& r) { ... });
//   http::HttpRequest req;
//   req.uri.parse("http://192.0.2.1/file");
//   c.get(req);
//
// One request at a time. The result callback runs exactly once per started
// request, always from the loop: either a client error (failed, error text)
// or an HTTP status with the response headers and, for the memory sink, the
// body. Redirects are never followed; a 3xx comes back as it is.
//
// Progress (state callback): 0 idle, 1 resolving, 2 connecting, 3 connected
// (TLS done), 4 receiving, 5 done, 6 error.
//
// Names are resolved through the DNS service (resolve.h) unless the options
// give a target address or the host is a literal. HTTPS hands the connected
// TCP socket to the TLS service ([12] command 1) and speaks HTTP on the
// plain socket it hands back.
//
// Bounds: the header block is at most 64 KiB, the body at most
// options().bodyLimit bytes (every sink); connecting (lookup, TCP, TLS) and
// every wait for the server are bounded by options().timeoutMs, the whole
// request by options().totalTimeoutMs.
//
// Callbacks may cancel() or fail() the client, and the state and result
// callbacks may also destroy it. The data callback must not destroy it
// (return false or call fail() instead).
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "platform/qhttp/auth.h"
#include "platform/qhttp/headers.h"
#include "platform/qhttp/resolve.h"
#include "platform/qhttp/response_parser.h"
#include "platform/qhttp/uri.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"

namespace zl {
class Handler;
}

namespace http {

struct HttpRequest {
  Uri uri;
  HttpHeaders headers;
};

struct HttpResponse {
  bool failed = false;
  string error;          // the client's error text when failed
  unsigned status = 0;   // HTTP status (0 when failed)
  string reason;
  HttpHeaders headers;
  string body;           // memory sink only
  int64_t contentLength = -1;  // announced, -1 when none
};

// TLS settings handed to the TLS service for HTTPS.
struct TlsOptions {
  unsigned certificate = 0;  // client certificate id, 0 = none
  bool verify = true;        // check the server's certificate chain
  bool checkName = true;     // and that it names the host (or peerName)
  string peerName;           // name to check instead of the URL's host
  string cipherList;         // "" = the TLS service's default
};

struct HttpClientOptions {
  unsigned timeoutMs = 5000;         // connecting, and each wait for data
  unsigned totalTimeoutMs = 300000;  // the whole request; 0 = none
  bool hasTarget = false;            // connect to `target` instead of resolving
  IPAddr6 target{};
  IPAddr6 source{};                  // bind address; empty = any
  int vrf = 0;                       // routing table
  unsigned linkDevice = 0;           // scope of link-local IPv6 targets
  bool allowContentEncoding = true;  // see the design note: identity only for now
  bool keepAlive = true;             // keep the connection for the next request
  uint64_t bodyLimit = 64ull << 20;  // largest response body accepted (bytes)
};

enum : unsigned {
  STATE_IDLE = 0,
  STATE_RESOLVING = 1,
  STATE_CONNECTING = 2,
  STATE_CONNECTED = 3,
  STATE_RECEIVING = 4,
  STATE_DONE = 5,
  STATE_ERROR = 6,
};

enum : unsigned { ENCODING_IDENTITY = 0, ENCODING_GZIP = 1 };

enum : unsigned { TLS_SERVICE = 12, TLS_CMD_START = 1 };

class HttpClient {
 public:
  // Bus posts (name lookups, TLS) go out from `owner`, or from the process's
  // looper when null.
  explicit HttpClient(zl::Handler* owner = nullptr);
  HttpClient(const TlsOptions& tls, unsigned timeoutMs, zl::Handler* owner = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpClientOptions& options() { return opts_; }
  // Back to the defaults (the TLS settings and the time-out given at
  // construction stay).
  void resetOptions();
  void setTimeout(unsigned ms) { opts_.timeoutMs = ms; }
  void setTarget(const IPAddr6& a) {
    opts_.hasTarget = true;
    opts_.target = a;
  }
  void clearTarget() { opts_.hasTarget = false; }
  TlsOptions& tls() { return tls_; }
  // Credentials (not owned; null = none).
  void setAuth(HttpAuthMngr* auth) { auth_ = auth; }

  void setStateCallback(function<void(unsigned state)> cb) { stateCb_ = static_cast<function<void(unsigned)>&&>(cb); }
  // Each piece of the body; false ends the request with an error. With a data
  // callback set the body is not kept in memory.
  void setDataCallback(function<bool(const char*, unsigned)> cb) {
    dataCb_ = static_cast<function<bool(const char*, unsigned)>&&>(cb);
  }
  // A body mover takes plain body bytes (a length, or up to the close)
  // straight from the socket, e.g. by splice into a file: called with the
  // socket and the most it may take, it returns the bytes it took, 0 at the
  // socket's end, -1 when the socket had nothing (or it failed the client),
  // and -2 when it does not take this body (the data callback gets it).
  void setBodyMover(function<long(int fd, uint64_t max)> mover) {
    mover_ = static_cast<function<long(int, uint64_t)>&&>(mover);
  }
  void setResultCallback(function<void(const HttpResponse&)> cb) {
    resultCb_ = static_cast<function<void(const HttpResponse&)>&&>(cb);
  }
  // The body goes into this open descriptor (not owned, not closed); -1 =
  // back to memory.
  void setBodyFile(int fd) { bodyFd_ = fd; }

  // Start a request; false when one is already running (nothing happens).
  // Bad input (URL, headers, encoding) is reported through the result.
  bool get(const HttpRequest& req) { return start("GET", req, nullptr, ENCODING_IDENTITY); }
  bool head(const HttpRequest& req) { return start("HEAD", req, nullptr, ENCODING_IDENTITY); }
  bool del(const HttpRequest& req) { return start("DELETE", req, nullptr, ENCODING_IDENTITY); }
  bool post(const HttpRequest& req, const string& body, unsigned encodings = ENCODING_IDENTITY) {
    return start("POST", req, &body, encodings);
  }
  bool put(const HttpRequest& req, const string& body, unsigned encodings = ENCODING_IDENTITY) {
    return start("PUT", req, &body, encodings);
  }
  bool patch(const HttpRequest& req, const string& body, unsigned encodings = ENCODING_IDENTITY) {
    return start("PATCH", req, &body, encodings);
  }

  // Stops a request without a result: the TLS request, the lookup, the
  // timers and the socket watch end, the connection closes, state 0.
  void cancel();
  // Only the pending TLS-service request (part of cancel()).
  void cancelKestrad();
  // Ends the running request with this error text (from a callback too: the
  // result follows once the callback returned).
  void fail(const string& text);
  // Flow control for a data callback whose consumer is slower than the
  // network: while paused the socket is not read and the wait-for-data
  // time-out does not run, so the server is held back by TCP. Data already
  // read may still reach the callback once after the pause.
  void pauseReading();
  void resumeReading();
  bool readingPaused() const { return paused_; }

  unsigned state() const { return state_; }
  bool busy() const { return active_; }
  const string& errorText() const { return resp_.error; }
  unsigned status() const { return resp_.status; }
  const HttpHeaders& responseHeaders() const { return parser_.headers(); }
  // Announced Content-Length of the response being received, -1 when none.
  int64_t contentLength() const { return parser_.contentLength(); }
  const HttpResponse& response() const { return resp_; }
  string takeBody();
  // True while an idle kept-alive connection is held.
  bool hasIdleConnection() const { return idle_; }
  // Number of TCP connections opened so far (for tests and statistics).
  unsigned connectionsOpened() const { return opened_; }

 private:
  struct Guard;

  bool start(const char* method, const HttpRequest& req, const string* body, unsigned enc);
  bool buildRequest(string* err);
  string connectionKey() const;
  void beginConnect();
  void onResolved(const vector<IPAddr6>& addrs, const string& err);
  void connectNext();
  void onConnectDone();
  void startTls();
  void onTlsReply(const zl::message& r);
  void onReady();
  void sendRequest();
  void onSocket(int fd, unsigned events);
  void onIdleSocket(int fd, unsigned events);
  void handleRead();
  bool moveBody();  // false: handleRead is done for now
  void onEnd();
  bool onBody(const char* p, unsigned n);
  void onHeaders();
  void onComplete();
  void armIdle();
  void onTimeout();
  bool setState(unsigned s);  // false: the client was destroyed
  void finish(const string& error);
  void finishLater(const string& error);
  void closeConnection();
  bool retryOnFresh();

  zl::Handler* owner_;
  HttpClientOptions opts_;
  TlsOptions tls_;
  unsigned baseTimeout_ = 5000;
  HttpAuthMngr* auth_ = nullptr;
  function<void(unsigned)> stateCb_;
  function<bool(const char*, unsigned)> dataCb_;
  function<void(const HttpResponse&)> resultCb_;
  function<long(int, uint64_t)> mover_;
  int bodyFd_ = -1;

  // the request
  bool active_ = false;
  unsigned state_ = STATE_IDLE;
  string method_;
  HttpRequest req_;
  string body_;
  bool hasBody_ = false;
  unsigned encoding_ = 0;
  string authValue_;  // Authorization sent with this request ("" none)
  bool authTried_ = false;
  bool discardBody_ = false;  // a 401 that is answered: its body is dropped
  bool retried_ = false;
  string pendingError_;
  bool failPending_ = false;
  HttpResponse resp_;
  ResponseParser parser_;

  // the connection
  int fd_ = -1;      // socket that carries HTTP (TCP, or the TLS plain end)
  int tcpFd_ = -1;   // TCP socket while the TLS service handshakes
  bool idle_ = false;
  bool reused_ = false;
  string connKey_;
  string out_;
  unsigned outPos_ = 0;
  vector<IPAddr6> addrs_;
  unsigned addrIdx_ = 0;
  string lastConnectError_;
  unsigned tlsPost_ = 0xffffffffu;
  zl::Handler* tlsFrom_ = nullptr;
  unsigned opened_ = 0;
  HostResolver resolver_;
  zl::Timer idleTimer_;
  zl::Timer totalTimer_;
  zl::Timer laterTimer_;
  string laterError_;
  Guard* guards_ = nullptr;
  bool inFeed_ = false;
  bool paused_ = false;
  bool moverDeclined_ = false;  // this response's body goes to the data callback
};

}  // namespace http
