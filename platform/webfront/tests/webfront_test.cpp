// The web front end end to end: the real webfront program, a test servlet
// service in a child process, and curl as the browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/qhttp/tests/test_env.h"
#include "platform/qweb/servlet_handler.h"
#include "platform/qweb/servlet_message.h"
#include "platform/webfront/config.h"
#include "tests/support/shell.h"
#include "tests/support/tcp.h"

namespace {

// Mounted at /t as a directory: echoes what it was given.
class EchoServlet : public web::ServletHandler {
 public:
  EchoServlet() : web::ServletHandler("/t", true) {}
  void doGet(const web::Request& req, web::Response& resp) override {
    if (req.pathInfo() == "/redirect") {
      resp.setStatus(303, "Redirected");
      resp.setHeader("Location", req.path() + "/");
      return;
    }
    if (req.pathInfo() == "/bin") {
      resp.setContentType("image/gif");
      // The length is passed because the bytes hold NULs: read as a C string, the body would end
      // after G.
      resp.write("G\0I\0F", 5);
      return;
    }
    if (req.pathInfo() == "/big") {
      // One byte more than web::MAX_BODY, so the size check has to turn this answer into the 500
      // the test expects.
      resp.setBody(string(unsigned(web::MAX_BODY + 1), 'x'));
      return;
    }
    resp.setContentType("text/plain");
    resp.setHeader("refresh", "60");
    resp.print("info=" + req.pathInfo() + " q=" + req.query() + " a=" + req.getHeader("x-a") +
               " from=" + req.clientAddress().str(true));
  }
  void doPost(const web::Request& req, web::Response& resp) override {
    // A chunked request carries no Content-Length of its own, so the chunked post gets its 200
    // only if one is supplied before the servlet sees the request.
    if (req.getHeader("content-length").empty()) {
      resp.sendError(400);
      return;
    }
    resp.print("posted " + to_string(unsigned(req.body().size())) + ":" + req.body());
  }
};

std::string run(const std::string& cmd) { return testsupport::shellOutput(cmd); }

class WebfrontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = qhttp_test::makeRoot();
    servlet_ = new qhttp_test::FakeService(301, [] {
      zl::Looper loop;
      EchoServlet s;
      loop.addHandler(7, &s);
      loop.run();
    });
    std::string etc = root_ + "/zelu/etc";
    run("mkdir -p " + etc);
    // The file has to exist before the program starts. The route for /gone names service 302,
    // which the fixture does not start, and the 80 gives way to --port 0, so that a free port is
    // chosen.
    std::ofstream(etc + "/webfront") << "# test routes\nport 80\nroute /t 301 7\nroute /gone 302 1\n"
                                     << "body_limit 100000\nreply_timeout 2000\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string prog = std::string(OMB_BUILD_DIR) + "/bin/webfront";
      execl(prog.c_str(), "webfront", "--port", "0", "--listen", "127.0.0.1", (char*)nullptr);
      // Reached only when execl fails; _exit keeps the forked copy from running on into the tests
      // or the parent's exit handlers.
      _exit(127);
    }
    // With this end still open in the parent, a child that died before printing would leave fgets
    // waiting forever instead of reporting end of file.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {0};
    ASSERT_TRUE(fgets(line, sizeof line, f) != nullptr);
    fclose(f);
    ASSERT_EQ(sscanf(line, "webfront: listening on port %d", &port_), 1) << line;
  }
  static void TearDownTestSuite() {
    // pid_ stays -1 when the setup stops before the fork, and kill(-1, ...) would signal every
    // process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete servlet_;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Standard error is merged in because curl -v writes its connection notes there; -m 5 ends a
  // request that hangs after five seconds.
  std::string curl(const std::string& args) { return run("curl -s -m 5 " + args + " 2>&1"); }

  static std::string root_;
  static pid_t pid_;
  static int port_;
  static qhttp_test::FakeService* servlet_;
};

std::string WebfrontTest::root_;
pid_t WebfrontTest::pid_ = -1;
int WebfrontTest::port_ = 0;
qhttp_test::FakeService* WebfrontTest::servlet_;

TEST_F(WebfrontTest, GetReachesTheServletWithPathQueryHeadersAndClient) {
  // The inner quotes keep the shell from splitting the command at &. The header goes out as X-A
  // and is read as x-a, so case must not matter.
  std::string out = curl("-i -H 'X-A: b c' '" + url("/t/some/page?x=1&y=2") + "'");
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: text/plain\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("refresh: 60\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("info=/some/page q=x=1&y=2 a=b c from=127.0.0.1"), std::string::npos) << out;
  // the mount path itself
  EXPECT_NE(curl(url("/t")).find("info= q="), std::string::npos);
}

TEST_F(WebfrontTest, StatusTextsBinaryBodiesAndHead) {
  std::string out = curl("-i " + url("/t/redirect"));
  EXPECT_NE(out.find("HTTP/1.1 303 Redirected\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Location: /t/redirect/\r\n"), std::string::npos) << out;
  EXPECT_EQ(curl(url("/t/bin")), std::string("G\0I\0F", 5));
  out = curl("-I " + url("/t/x"));
  EXPECT_NE(out.find("Content-Length: "), std::string::npos) << out;
  // -I sends HEAD: the answer still states a length, but the echoed text itself must not follow.
  EXPECT_EQ(out.find("info="), std::string::npos) << out;
  // a body too big for the bus is refused by the servlet side
  EXPECT_NE(curl("-i " + url("/t/big")).find("HTTP/1.1 500 "), std::string::npos);
}

TEST_F(WebfrontTest, PostBodiesAndTheirLimit) {
  EXPECT_EQ(curl("--data-binary 'a=1&b=2' " + url("/t/post")), "posted 7:a=1&b=2");
  std::string big = root_ + "/big.txt";
  // Twice the body_limit of 100000. It goes through a file because Linux takes at most 128 KiB in
  // one command argument.
  std::ofstream(big) << std::string(200000, 'p');
  EXPECT_NE(curl("-i --data-binary @" + big + " " + url("/t/post")).find("HTTP/1.1 413 "), std::string::npos);
  // a chunked body is read like any other
  EXPECT_EQ(curl("-H 'Transfer-Encoding: chunked' --data-binary 'abc' " + url("/t/post")), "posted 3:abc");
}

TEST_F(WebfrontTest, UnroutedMissingServicesBadRequestsAndKeepAlive) {
  // With -i the status line comes first, so each expected status must open the output. The
  // 70000-byte header alone exceeds the 64 KiB (65536 bytes) allowed for the header block, hence
  // 431.
  struct Case {
    std::string args;
    const char* status;
  } cases[] = {
      {"-i " + url("/nothing/here"), "HTTP/1.1 404 "},
      {"-i " + url("/tx"), "HTTP/1.1 404 "},  // a prefix counts at a segment boundary
      {"-i " + url("/gone/x"), "HTTP/1.1 503 "},
      {"-i -X BREW " + url("/t/x"), "HTTP/1.1 501 "},
      {"-i -H 'X-Big: " + std::string(70000, 'h') + "' " + url("/t/x"), "HTTP/1.1 431 "},
  };
  for (const Case& k : cases) {
    std::string out = curl(k.args);
    EXPECT_EQ(out.compare(0, strlen(k.status), k.status), 0) << k.args.substr(0, 80) << "\n" << out.substr(0, 200);
  }
  // two requests on one connection
  std::string out = curl("-v " + url("/t/a") + " " + url("/t/b"));
  EXPECT_NE(out.find("info=/a"), std::string::npos) << out;
  EXPECT_NE(out.find("info=/b"), std::string::npos) << out;
  // Both answers would also arrive over two connections; curl's own note is what shows the reuse.
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

// Sends `wire` on a new connection and reads until the server closes it or
// 5 s pass; `closed` tells which.
std::string exchange(int port, const std::string& wire, bool* closed) {
  std::string got;
  testsupport::loopbackExchange(port, wire, &got, closed);
  return got;
}

// A request whose body length is ambiguous gets 400 and a closed connection,
// even when it asks to be kept alive; one chunked coding is served.
TEST_F(WebfrontTest, AmbiguousTransferEncodingGets400AndTheConnectionCloses) {
  // The head stops short of its blank line so each case can add its own coding lines; the body
  // string begins with that blank line, then one chunk of 3 bytes and the closing chunk.
  const std::string head = "POST /t/post HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n";
  const std::string body = "\r\n3\r\nabc\r\n0\r\n\r\n";
  const char* refused[] = {
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
  };
  for (const char* te : refused) {
    bool closed = false;
    std::string out = exchange(port_, head + te + body, &closed);
    EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 400 "), 0) << te << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << te << out;
    EXPECT_TRUE(closed) << te;
  }
  // Starts as the opposite of what is expected, so the check fails if the exchange never sets it.
  // The fixture sets no idle_timeout, so the default must outlast the 5 s wait.
  bool closed = true;
  std::string out = exchange(port_, head + "Transfer-Encoding: chunked\r\n" + body, &closed);
  EXPECT_EQ(out.compare(0, 13, "HTTP/1.1 200 "), 0) << out;
  EXPECT_NE(out.find("posted 3:abc"), std::string::npos) << out;
  EXPECT_FALSE(closed);  // kept open until the idle time-out
}

TEST(WebfrontConfig, ParsesRoutesAndRefusesBadLines) {
  webfront::Config c;
  string err;
  ASSERT_TRUE(c.parse("port 8080\nlisten ::1\nroute /scep/ 19 14\nroute /graphs 164 100 # graphs\nroute / 5 1\n", &err))
      << err.c_str();
  EXPECT_EQ(c.port, 8080u);
  ASSERT_EQ(c.routes.size(), 3u);
  // /scep without its slash still reaches 19, while /graphsx only shares letters with /graphs, not
  // a whole segment, and falls to the / route, service 5.
  struct M {
    const char* path;
    unsigned service;
  } m[] = {{"/scep/pkiclient.exe", 19}, {"/scep", 19}, {"/graphs", 164}, {"/graphs/queue/x/", 164},
           {"/graphsx", 5},            {"/", 5}};
  for (const M& k : m) {
    const webfront::Route* r = c.match(string(k.path));
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->service, k.service) << k.path;
  }
  const char* bad[] = {"port 70000", "port x", "route scep 1 2", "route /a 0 1", "listen nowhere", "colour red",
                       "body_limit 99999999"};
  for (const char* b : bad) {
    // A fresh Config for each line shows that a refused one leaves the port at its default of 80,
    // even when the line was itself a port setting.
    webfront::Config d;
    EXPECT_FALSE(d.parse(string(b), &err)) << b;
    EXPECT_EQ(d.port, 80u) << b;
  }
}

}  // namespace
