// webfront::Server: the HTTP listener of the web front end. Each request is
// read with the shared HTTP reader (header block <= 64 KiB, body <= the
// configured limit), routed by its path prefix, sent to the servlet
// handler as a servlet request message (platform/qweb/servlet_message.h),
// and the reply is written back. Connections stay open for the next
// request (HTTP/1.1 keep-alive) until idle for the configured time.
//
// Slow clients: a request head has one deadline (head_timeout from the
// accept, or from the first byte of a later request on the connection),
// however its bytes trickle in; a body or a response that stops moving for
// idle_timeout ends the connection. A client address holds at most
// max_per_client connections (more are closed at once). With every place
// taken, a new connection takes the place of the partial request (head or
// body) that started longest ago, else of the connection idle longest
// between requests; only when every connection has a request at a servlet
// or an answer in flight is it refused.
#pragma once

#include "core/string.h"
#include "core/vector.h"
#include "platform/qhttp/response_parser.h"
#include "platform/qmsg/runner.h"
#include "platform/webfront/config.h"

namespace zl {
class Looper;
class message;
}  // namespace zl

namespace webfront {

class Server {
 public:
  Server(zl::Looper* loop, const Config& cfg) : loop_(loop), cfg_(cfg) {}
  ~Server();

  // Binds and listens; false with `err` set.
  bool start(string* err);
  // The bound port (the chosen one when the setting is 0).
  unsigned port() const { return port_; }

 private:
  struct Conn {
    int fd = -1;
    IPAddr6 client{};
    unsigned clientPort = 0;
    http::MessageParser parser{http::MessageParser::REQUEST};
    string in;  // received, not yet parsed
    string body;
    string out;
    unsigned outPos = 0;
    bool busy = false;   // a request is at the servlet or being written
    bool closeAfter = false;
    bool head = false;
    bool dead = false;   // dropped; freed on a later pass
    bool inBody = false;  // the head is read, the body is coming
    uint32_t headStart = 0;  // jiffies the head being read started at (0: none)
    uint32_t reqStart = 0;   // jiffies the partial request started at (0: none)
    uint32_t active = 0;     // jiffies of the last progress
    unsigned post = 0xffffffffu;
    zl::Timer idle;
  };

  void onAccept();
  void onConn(Conn* c, unsigned events);
  void process(Conn* c);
  void dispatch(Conn* c);
  void onReply(Conn* c, const zl::message& r);
  void sendSimple(Conn* c, unsigned status, bool close);
  void sendResponse(Conn* c, unsigned status, const string& text, const string& headers, const string& body);
  void flush(Conn* c);
  void drop(Conn* c);
  void armIdle(Conn* c);
  // A request head starts: its deadline runs from now.
  void startHead(Conn* c);
  // The connection whose place a new one takes at the limit (null: none).
  Conn* evictable() const;
  unsigned fromClient(const IPAddr6& a) const;

  zl::Looper* loop_;
  Config cfg_;
  int listenFd_ = -1;
  unsigned port_ = 0;
  vector<Conn*> conns_;
};

}  // namespace webfront
