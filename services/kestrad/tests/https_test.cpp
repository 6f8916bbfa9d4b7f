// HTTPS end to end through the real kestrad: the HTTP library's client
// against `openssl s_server -WWW`, and `curl` against a server session of
// the relay whose plain side this test answers.
#include <gtest/gtest.h>

#include "platform/qhttp/http_client.h"
#include "services/kestrad/tests/kestrad_env.h"

namespace {

class Https : public kt::ServiceTest {
 protected:
  // True means that a result arrived, not that the fetch worked: a failed transfer also returns
  // true and sets out.failed. False means it could not start or gave no result in 15 seconds.
  bool fetch(http::HttpClient& c, const std::string& url, http::HttpResponse& out) {
    IPAddr6 lo;
    // A fixed target address in IPv4-mapped form, so the host in the URL is not needed to find the
    // server.
    lo.fromStr("::ffff:127.0.0.1", 16);
    c.setTarget(lo);
    http::HttpRequest q;
    q.uri.parse(string(url.c_str()));
    bool done = false;
    c.setResultCallback([&](const http::HttpResponse& r) {
      out = r;
      done = true;
    });
    if (!c.get(q)) return false;
    return env.runUntil([&] { return done; }, 15000);
  }
};

TEST_F(Https, HttpClientFetchesThroughTheRelay) {
  std::string www = env.root + "/www";
  // 100000 bytes become 133336 base64 characters, which need at least nine TLS records. -w 0 keeps
  // them on one line.
  ASSERT_TRUE(kt::sh("mkdir -p " + www + " && head -c 100000 /dev/urandom | base64 -w 0 > " + www + "/big.txt"));
  int port = 0;
  {
    // Binding to port 0 makes the kernel pick a free port. It is read back and released for
    // openssl to listen on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr*)&a, sizeof a);
    getsockname(fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  kt::Proc server;
  // -WWW serves files from the current directory, hence the cd. With exec, openssl takes the
  // shell's place, so `server` controls openssl itself.
  ASSERT_TRUE(server.start({"sh", "-c",
                            "cd " + www + " && exec openssl s_server -WWW -accept " + std::to_string(port) + " -cert " +
                                certs().path("srv.pem") + " -key " + certs().path("srv.key")}));
  // Wait until it listens (s_server serves one connection at a time: the
  // probe is closed at once).
  for (int i = 0; i < 100; ++i) {
    int probe = kt::tcpConnect(port);
    if (probe >= 0) {
      close(probe);
      break;
    }
    usleep(20000);
  }

  http::HttpClient c;
  http::HttpResponse r;
  ASSERT_TRUE(fetch(c, "https://localhost:" + std::to_string(port) + "/big.txt", r));
  std::string log = kt::readText(env.root + "/kestrad.log");
  ASSERT_FALSE(r.failed) << r.error.c_str() << "\n" << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_EQ(200u, r.status);
  std::string want = kt::readText(www + "/big.txt");
  EXPECT_EQ(want.size(), r.body.size());
  // Compared as a bool so that a mismatch does not print both bodies; the size check above gives
  // the readable hint.
  EXPECT_TRUE(want == std::string(r.body.c_str(), r.body.size()));

  // A name the certificate does not carry fails in the TLS service.
  http::HttpClient c2;
  // Same server and certificate as before, so the expected name is the only difference.
  c2.tls().peerName = "other.example";
  ASSERT_TRUE(fetch(c2, "https://localhost:" + std::to_string(port) + "/big.txt", r));
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(0, int(r.error.find("TLS: ssl: "))) << r.error.c_str();
}

TEST_F(Https, CurlThroughAServerSession) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(ls, (sockaddr*)&a, sizeof a));
  ASSERT_EQ(0, listen(ls, 1));
  getsockname(ls, (sockaddr*)&a, &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  kt::Proc curl;
  std::string outFile = env.root + "/curl.out";
  ASSERT_TRUE(curl.start({"curl", "-sS", "-o", outFile, "--max-time", "15", "--cacert", certs().path("ca.pem"), "--resolve",
                          "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/hello"},
                         {}, false));
  // Blocks until curl connects; curl's TLS hello then waits in the socket for the relay to read.
  int fd = accept(ls, nullptr, nullptr);
  close(ls);
  ASSERT_GE(fd, 0);
  zl::message m;
  m.set(SYS_FD, uint32_t(fd));
  m.set(zl::bool_id(1), true);
  m.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
  zl::message r = env.call(m, 1);
  // Closed only after the call has returned, because the message carries this descriptor.
  close(fd);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  int plain = int(r.get(SYS_FD));
  std::string req;
  // The request may arrive in pieces, so it is collected until the blank line that ends the
  // headers.
  for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos; ++i) req += kt::pump(plain, "", 1, 100);
  EXPECT_EQ(0u, req.find("GET /hello HTTP/1.1\r\n")) << req;
  std::string body = kt::randomBytes(70000);
  // The cast keeps the remainder from going negative where char is signed: byte 255 gives 21,
  // which is 'v'.
  for (char& ch : body) ch = char('a' + (uint8_t(ch) % 26));
  ASSERT_TRUE(kt::writeAll(plain, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body));
  close(plain);
  // curl exits with 0 only if it accepted the certificate and got the full Content-Length.
  EXPECT_EQ(0, curl.wait(10000));
  std::string out = kt::readText(outFile);
  EXPECT_EQ(body.size(), out.size());
  EXPECT_TRUE(body == out);
}

}  // namespace
