// HTTPS downloads through the real TLS service (kestrad with the stand-in
// certificate manager) from nginx with an openssl-made certificate, and the
// stream output (command 5) to a pipe handed over the bus.
#include <thread>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/fetch/tests/fetch_env.h"
#include "services/kestrad/tests/kestrad_env.h"

namespace {

class FetchTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot() || !netns::enterOwnNetns()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(certs.make()) << "openssl certificates";
    // The server's certificate names the peer namespace's address.
    ASSERT_TRUE(kt::sh("cd " + certs.dir + " && printf 'subjectAltName=IP:10.53.0.2\\nbasicConstraints=CA:FALSE\\n' > ext"));
    ASSERT_TRUE(certs.leaf("peer", "peer", "rsa:2048", ""));
    ASSERT_TRUE(kt::sh("cd " + certs.dir + " && printf 'subjectAltName=DNS:good.test\\nbasicConstraints=CA:FALSE\\n' > ext"));
    ASSERT_TRUE(certs.leaf("good", "good.test", "rsa:2048", ""));
    ASSERT_TRUE(tls.setUp(certs)) << "kestrad and the stand-in certificate manager";
    ASSERT_TRUE(env.setUp(true, tls.root));
    // Port 8443 presents a certificate of the same CA for another name.
    std::string other = "}\n  server { listen 10.53.0.2:8443 ssl; ssl_certificate " + certs.path("srv.pem") +
                        "; ssl_certificate_key " + certs.path("srv.key") + "; root " + tls.root + "/www;";
    // Port 9443 presents one for the name good.test.
    other += "}\n  server { listen 10.53.0.2:9443 ssl; ssl_certificate " + certs.path("good.pem") +
             "; ssl_certificate_key " + certs.path("good.key") + "; root " + tls.root + "/www;";
    if (!env.startNginx(other, certs.path("peer.pem"), certs.path("peer.key"))) GTEST_SKIP() << "nginx needed";
    body = ft::randomBytes(1 << 20, 11);
    ft::writeText(env.www + "/one.bin", body);
    env.startFetch();
  }
  void TearDown() override {
    env.stopFetch();
    tls.tearDown();
    env.root.clear();
    kt::sh("rm -rf " + certs.dir);
  }
  kt::Certs certs;
  kt::Env tls;
  ft::Env env;
  std::string body;
};

TEST_F(FetchTls, DownloadsWithTheCertificateCheckedLikeCurl) {
  std::string url = "https://10.53.0.2/one.bin";
  unsigned id = env.start({"str:11=" + url, "str:12=one.bin", "u32:13=1"});
  ASSERT_NE(id, 0u) << env.log();
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log() << ft::readText(tls.root + "/kestrad.log");
  std::string got = ft::readText(env.area + "/one.bin");
  EXPECT_TRUE(got == env.curl(url, {"--cacert", certs.path("ca.pem")}));
  EXPECT_TRUE(got == body);
  env.stop(id);
}

TEST_F(FetchTls, TheCheckRefusesAnotherNameOnlyWhenAskedFor) {
  struct Case {
    std::vector<std::string> fields;
    std::string status;
  } cases[] = {
      {{"str:11=https://10.53.0.2:8443/one.bin", "u32:13=1"}, "6"},  // the certificate names localhost
      {{"str:11=https://10.53.0.2:8443/one.bin"}, "5"},              // no check asked for
  };
  for (const Case& c : cases) {
    std::vector<std::string> f = c.fields;
    f.push_back("u32:21=0");
    unsigned id = env.start(f);
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), c.status) << c.fields.size() << p.text << env.log();
    env.stop(id);
  }
}

// A fully qualified name with its final dot is the certificate's name.
TEST_F(FetchTls, HostWithTrailingDotPassesTheNameCheckLikeCurl) {
  for (std::string host : {"good.test.", "good.test"}) {
    SCOPED_TRACE(host);
    std::string url = "https://" + host + ":9443/one.bin";
    unlink((env.area + "/good.bin").c_str());
    unsigned id = env.start({"str:11=" + url, "ip:2=10.53.0.2", "u32:13=1", "str:12=good.bin"});
    ASSERT_NE(id, 0u) << env.log();
    ft::Reply p = env.waitFinal(id);
    EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
    EXPECT_EQ(env.stop(id).errstr(), "");
    std::string got = ft::readText(env.area + "/good.bin");
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_TRUE(got == env.curl(url, {"--cacert", certs.path("ca.pem"), "--connect-to", "::10.53.0.2:9443"}));
  }
}

TEST_F(FetchTls, StreamOutputWritesTheSizeThenTheData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  zl::message m;
  m.set(SYS_TO, vector<unsigned>({160}));
  m.set(zl::string_id(11), string("http://10.53.0.2/one.bin"));
  m.set(zl::bool_id(25), true);
  m.set(SYS_FD, unsigned(fds[1]));
  zl::message r = tls.loop->exchangeCmd(m, 5, 10000);
  close(fds[1]);  // the service holds its own copy
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  unsigned id = r.get(STD_ID, 0);
  ft::Reply p = env.waitFinal(id);
  EXPECT_EQ(p.field("0x14"), "5") << p.text << env.log();
  env.stop(id);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(got.size(), body.size() + 8);
  uint64_t size = 0;
  memcpy(&size, got.data(), 8);
  EXPECT_EQ(size, body.size());
  EXPECT_TRUE(got.substr(8) == body);
}

// A stream reader that does not keep up holds the download back, not the
// service: polls are answered at once while the pipe is full, and every
// byte arrives once the reader reads again.
TEST_F(FetchTls, SlowStreamReaderHoldsBackOnlyItsOwnDownload) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed however the test ends, so a service stuck writing gets EPIPE.
  struct ReadEnd {
    int fd;
    ~ReadEnd() {
      if (fd >= 0) close(fd);
    }
  } readEnd{fds[0]};
  zl::message m;
  m.set(SYS_TO, vector<unsigned>({160}));
  m.set(zl::string_id(11), string("http://10.53.0.2/one.bin"));
  m.set(SYS_FD, unsigned(fds[1]));
  zl::message r = tls.loop->exchangeCmd(m, 5, 10000);
  close(fds[1]);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  unsigned id = r.get(STD_ID, 0);
  // Let the pipe fill up (64 KiB of a 1 MiB body).
  ASSERT_TRUE(ft::waitFor([&] { return env.poll(id).field("0x14") == "3"; }, 5000)) << env.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ft::Reply p = env.poll(id);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(p.field("0x14"), "3") << p.text;
    EXPECT_LT(ms, 1500) << "poll answered after " << ms << " ms";
  }
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  EXPECT_EQ(env.waitFinal(id).field("0x14"), "5") << env.log();
  env.stop(id);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

}  // namespace
