// libFuzzer target for the front end's request path: bytes of one client
// connection through the request reader (pipelined requests, bodies up to a
// limit), the request target (origin form, or an absolute URL through the
// URL parser), the routes, and the servlet call in its bus form to a servlet
// that echoes what it got. The first byte picks the piece size the bytes
// arrive in.
#include <stddef.h>
#include <stdint.h>

#include "platform/qhttp/response_parser.h"
#include "platform/qhttp/uri.h"
#include "platform/qweb/servlet_handler.h"
#include "platform/qweb/servlet_message.h"
#include "platform/webfront/config.h"

namespace {

class EchoServlet : public web::ServletHandler {
 public:
  EchoServlet() : web::ServletHandler("/t", true) {}
  void doGet(const web::Request& req, web::Response& resp) override {
    resp.setContentType("text/plain");
    resp.setHeader("X-Info", req.pathInfo());
    resp.print(req.path() + "?" + req.query() + " " + req.getHeader("host"));
  }
  void doPost(const web::Request& req, web::Response& resp) override {
    resp.setStatus(201, req.getHeader("x-status"));
    resp.print(req.body());
  }
};

const webfront::Config& config() {
  static webfront::Config* c = [] {
    webfront::Config* k = new webfront::Config;
    string err;
    if (!k->parse(string("route /t 301 7\nroute / 302 1\nroute /scep/ 19 14\n"), &err)) __builtin_trap();
    return k;
  }();
  return *c;
}

// The request as the front end hands it to a servlet.
void serve(const http::MessageParser& p, const string& body) {
  string target = p.target();
  if (!target.empty() && target[0] != '/') {
    http::Uri u(target);
    if (!u.valid()) return;
    (void)u.str(false);
    target = u.path;
  }
  web::Request req(p.method(), target);
  if (!config().match(req.path())) return;
  req.headers() = p.headers();
  req.setBody(body);
  zl::message m = web::requestToMessage(req, 4321);
  web::Request back;
  if (!web::requestFromMessage(m, back) || back.method() != req.method() || back.body() != req.body())
    __builtin_trap();
  static EchoServlet servlet;
  web::Response resp;
  if (!web::responseFromMessage(servlet.serveMessage(m), resp)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned piece = data[0] ? data[0] * 4u : 1024u;
  http::MessageParser p(http::MessageParser::REQUEST);
  p.setBodyLimit(100000);
  string body;
  p.setBodySink([&](const char* d, unsigned n) {
    body.append(d, n);
    return true;
  });
  string in(reinterpret_cast<const char*>(data + 1), unsigned(size - 1));
  size_t pos = 0;
  unsigned messages = 0;
  while (pos < in.size() && messages < 16) {
    unsigned n = in.size() - pos < piece ? unsigned(in.size() - pos) : piece;
    unsigned used = 0;
    http::MessageParser::Result r = p.feed(in.data() + pos, n, &used);
    pos += used;
    if (r == http::MessageParser::MORE) continue;
    if (r == http::MessageParser::HEADERS && !p.done()) continue;
    if (r == http::MessageParser::ERROR || r == http::MessageParser::STOPPED) break;
    // a whole request: served, then the next one on the connection
    serve(p, body);
    ++messages;
    if (!p.keepAlive()) break;
    body.clear();
    p.reset();
  }
  return 0;
}
