// webfront::Server: the HTTP listener of the web front end. Each request is
// read with the shared HTTP reader (header block <= 64 KiB, body <= the
// configured limit), routed by its path prefix, sent to the servlet
// handler as a servlet request message (platform/qweb/servlet_message.h),
// and the reply is written back. Connections stay open for the next
// request (HTTP/1.1 keep-alive) until idle for the configured time.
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

  zl::Looper* loop_;
  Config cfg_;
  int listenFd_ = -1;
  unsigned port_ = 0;
  vector<Conn*> conns_;
};

}  // namespace webfront
