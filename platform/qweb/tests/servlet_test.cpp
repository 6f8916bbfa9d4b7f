// Servlets called directly and through their bus form.
#include <gtest/gtest.h>

#include "platform/qmsg/keys.h"
#include "platform/qweb/servlet_handler.h"
#include "platform/qweb/servlet_message.h"

namespace {

// Echoes the path info in the body, so a test can see what service() cut from the path; GET alone
// is overridden, which leaves the other methods to the defaults.
class PageServlet : public web::ServletHandler {
 public:
  PageServlet(const char* mount, bool dir) : web::ServletHandler(mount, dir) {}
  void doGet(const web::Request& req, web::Response& resp) override {
    resp.setContentType("text/html");
    resp.print("page " + req.pathInfo());
  }
};

// Runs a table of requests through a directory servlet and a leaf servlet. The expected body shows
// the path info: "/graphs/queue/q1/?x=1" loses its mount and query and yields "page /queue/q1/".
TEST(Servlet, MountPathsDirectoriesAndDefaultOperations) {
  PageServlet dir("/graphs", true);
  PageServlet leaf("/scep/ca", false);
  struct Case {
    web::Servlet* s;
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {&dir, "GET", "/graphs", 200, "page "},
      {&dir, "GET", "/graphs/", 200, "page "},
      {&dir, "GET", "/graphs/queue/q1/?x=1", 200, "page /queue/q1/"},
      {&dir, "GET", "/graphsx", 404, ""},
      {&dir, "POST", "/graphs/x", 501, ""},  // not overridden
      {&dir, "BREW", "/graphs/x", 501, ""},
      {&leaf, "GET", "/scep/ca?operation=GetCACaps", 200, "page "},
      {&leaf, "GET", "/scep/ca/deeper", 404, ""},
      {&leaf, "HEAD", "/scep/ca", 200, "page "},  // HEAD runs GET; the front end drops the body
  };
  // Each row needs a new request and response: service() stores path info in one, and print()
  // appends to the other's body.
  for (const Case& k : cases) {
    web::Request req(k.method, k.target);
    web::Response resp;
    k.s->service(req, resp);
    EXPECT_EQ(resp.status(), k.status) << k.method << " " << k.target;
    EXPECT_STREQ(resp.body().c_str(), k.body) << k.method << " " << k.target;
  }
  web::Request q("GET", "/graphs/a?b=c");
  EXPECT_STREQ(q.path().c_str(), "/graphs/a");
  EXPECT_STREQ(q.query().c_str(), "b=c");
}

// Takes a request through its message form and back, then spoils one field in each of three copies
// of the good message, so that each refusal has a single cause. A response makes the same round
// trip at the end.
TEST(Servlet, BusFormRoundTripsAndRefusesBadMessages) {
  web::Request req("POST", "/scep/pkiclient.exe?operation=PKIOperation");
  ASSERT_TRUE(req.headers().addHeader("Content-Length", "3"));
  ASSERT_TRUE(req.headers().addHeader("Cookie", "a"));
  ASSERT_TRUE(req.headers().addHeader("cookie", "b"));
  // The explicit length keeps the bytes after the zero; built from the literal alone, the string
  // would stop at "a".
  req.setBody(string("a\0b", 3));
  IPAddr6 a;
  ASSERT_TRUE(a.fromStr("2001:db8::1", 11));
  req.setClientAddress(a);
  zl::message m = web::requestToMessage(req, 4321);
  EXPECT_EQ(m.get(SYS_CMD, 0u), unsigned(web::CMD_SERVLET_REQUEST));
  web::Request back;
  ASSERT_TRUE(web::requestFromMessage(m, back));
  EXPECT_STREQ(back.method().c_str(), "POST");
  EXPECT_STREQ(back.query().c_str(), "operation=PKIOperation");
  EXPECT_EQ(back.body(), string("a\0b", 3));
  EXPECT_EQ(back.headers().getHeaders("COOKIE").size(), 2u);
  EXPECT_STREQ(back.getHeader("content-length").c_str(), "3");
  EXPECT_TRUE(back.clientAddress() == a);

  // unpaired headers, CR/LF in a value, a target that is not a path
  zl::message bad1 = m;
  // Four names now face three values.
  bad1.append(web::servlet_keys::HEADER_NAMES, "X-Lonely");
  zl::message bad2 = m;
  // Entry 0 is the Content-Length value, since putHeaders() keeps the order.
  bad2.ref(web::servlet_keys::HEADER_VALUES)[0] = "1\r\nX-Injected: 1";
  zl::message bad3 = m;
  bad3.set(web::servlet_keys::TARGET, "scep");
  for (const zl::message* b : {&bad1, &bad2, &bad3}) {
    web::Request r;
    EXPECT_FALSE(web::requestFromMessage(*b, r));
  }
  PageServlet s("/scep", true);
  web::Response resp;
  // Even a message that does not decode gets a well-formed reply, which carries the 400.
  ASSERT_TRUE(web::responseFromMessage(s.serveMessage(bad2), resp));
  EXPECT_EQ(resp.status(), 400u);

  web::Response out;
  out.setStatus(303, "Redirected");
  out.setHeader("Location", "/graphs/");
  // The refused value must leave the earlier Location in place, which the last check confirms
  // after the round trip.
  EXPECT_FALSE(out.setHeader("Location", "/x\r\nSet-Cookie: y"));
  web::Response got;
  ASSERT_TRUE(web::responseFromMessage(web::responseToMessage(out), got));
  EXPECT_EQ(got.status(), 303u);
  EXPECT_STREQ(got.statusText().c_str(), "Redirected");
  EXPECT_STREQ(got.headers().getHeader("location").c_str(), "/graphs/");
}

}  // namespace
