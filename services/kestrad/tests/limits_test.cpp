// What peers can make the TLS service hold before their handshake is done,
// end to end against the real kestrad: floods of connections that send a
// large handshake message and never finish it (before and after the
// ServerHello, over TLS and DTLS), the number of sessions in handshake, and
// runs of empty records. Real openssl and Python (OpenSSL) clients show that
// handshakes and established sessions go on working.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <memory>

#include "services/kestrad/tests/interop_util.h"
#include "services/kestrad/tests/kestrad_env.h"

namespace {

// Under the address sanitizer freed memory waits in quarantine and every
// block has red zones: resident size says nothing about what is held, so
// the memory bounds are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSizesMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSizesMeaningful = false;
#else
constexpr bool kSizesMeaningful = true;
#endif
#else
constexpr bool kSizesMeaningful = true;
#endif

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), -1 when unreadable.
long statusKb(pid_t pid, const char* field) {
  std::string s = kt::readText("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(field) + 1);
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

std::string be(size_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += char(v >> (8 * i));
  return s;
}

std::string tlsRecord(uint8_t type, const std::string& body) {
  return std::string(1, char(type)) + bytes({3, 3}) + be(body.size(), 2) + body;
}

// A TLS 1.2 ClientHello for ECDHE-RSA-AES128-GCM-SHA256 (X25519, SHA-256
// signatures), which the service's RSA certificate serves.
std::string clientHello() {
  std::string ext = bytes({0, 10, 0, 4, 0, 2, 0, 0x1d}) + bytes({0, 11, 0, 2, 1, 0}) + bytes({0, 13, 0, 4, 0, 2, 4, 1});
  std::string body = bytes({3, 3}) + std::string(32, 'r') + bytes({0, 0, 2, 0xc0, 0x2f, 1, 0}) + be(ext.size(), 2) + ext;
  return tlsRecord(22, std::string(1, char(1)) + be(body.size(), 3) + body);
}

// The start of a handshake message that announces `total` body bytes and
// carries `sent` of them, in records of 16 KiB.
std::string partialMessage(uint8_t type, size_t total, size_t sent) {
  std::string msg = std::string(1, char(type)) + be(total, 3) + std::string(sent, 'x');
  std::string wire;
  for (size_t off = 0; off < msg.size(); off += 16384) wire += tlsRecord(22, msg.substr(off, 16384));
  return wire;
}

// True once the plaintext records in `in` hold a ServerHelloDone.
bool flightDone(const std::string& in) {
  std::string hs;
  for (size_t at = 0; at + 5 <= in.size();) {
    size_t len = (uint8_t(in[at + 3]) << 8) | uint8_t(in[at + 4]);
    if (at + 5 + len > in.size()) break;
    if (in[at] == 22) hs += in.substr(at + 5, len);
    at += 5 + len;
  }
  for (size_t at = 0; at + 4 <= hs.size();) {
    if (hs[at] == 14) return true;
    at += 4 + ((uint8_t(hs[at + 1]) << 16) | (uint8_t(hs[at + 2]) << 8) | uint8_t(hs[at + 3]));
  }
  return false;
}

// One connection of a flood: what is still to be written, what came back.
struct FloodConn {
  int fd = -1;
  std::string out, in;
  size_t sent = 0;
  bool ended = false;  // the service closed it (or a write failed)
  bool helloDone = false;
};

class Limits : public kt::ServiceTest {
 protected:
  void TearDown() override {
    for (FloodConn& c : conns)
      if (c.fd >= 0) close(c.fd);
    for (int fd : handed) close(fd);
    kt::ServiceTest::TearDown();
  }

  // Command 1 for the service's end of a new connection (server, RSA
  // certificate; extra fields from `m`); the reply is counted when it
  // comes. Returns the peer's end.
  int startServer(zl::message m = zl::message(), bool datagram = false) {
    int fds[2];
    if (datagram ? !udpPair(fds) : !kt::tcpPair(fds)) return -1;
    m.set(SYS_FD, uint32_t(fds[1]));
    m.set(zl::bool_id(1), true);
    m.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
    if (datagram) m.set(zl::bool_id(8), true);
    m.set(SYS_TO, vector<unsigned>({12}));
    m.set(SYS_CMD, 1u);
    handed.push_back(fds[1]);
    int theirs = fds[1];
    env.loop->postMessage(m, 60000, [this, theirs](const zl::message& r) {
      replies.push_back(zl::isError(r) ? std::string(zl::getError(r).c_str()) : "ok");
      if (r.has(SYS_FD)) close(int(r.get(SYS_FD)));
      // The service has its own copy by now: once it lets go of the
      // connection, the peer sees the end.
      for (size_t i = 0; i < handed.size(); ++i)
        if (handed[i] == theirs) {
          close(theirs);
          handed.erase(handed.begin() + long(i));
          break;
        }
    });
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return fds[0];
  }

  static bool udpPair(int fds[2]) {
    sockaddr_in a[2] = {};
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      a[i].sin_family = AF_INET;
      a[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a[i];
      if (bind(fds[i], (sockaddr*)&a[i], sizeof a[i]) != 0 || getsockname(fds[i], (sockaddr*)&a[i], &len) != 0)
        return false;
    }
    return connect(fds[0], (sockaddr*)&a[1], sizeof a[1]) == 0 && connect(fds[1], (sockaddr*)&a[0], sizeof a[0]) == 0;
  }

  // Writes what each flood connection still has and reads what comes back,
  // the bus loop running meanwhile, until every connection has written all
  // or ended, or ms pass. `onRead` may queue more output.
  void drive(int ms, const std::function<void(FloodConn&)>& onRead = nullptr) {
    long long end = qtls_test::nowMs() + ms;
    while (qtls_test::nowMs() < end) {
      bool busy = false;
      for (FloodConn& c : conns) {
        if (c.ended) continue;
        char buf[65536];
        ssize_t r;
        while ((r = recv(c.fd, buf, sizeof buf, 0)) > 0) c.in.append(buf, size_t(r));
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          c.ended = true;
          continue;
        }
        if (onRead) onRead(c);
        while (c.sent < c.out.size()) {
          ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
          if (w <= 0) {
            if (w < 0 && errno != EAGAIN) c.ended = true;
            break;
          }
          c.sent += size_t(w);
        }
        if (!c.ended && (c.sent < c.out.size() || (onRead && !c.helloDone))) busy = true;
      }
      if (!busy) break;
      env.loop->runner().runOnce(5);
    }
  }

  // Lets the loop collect start replies until `n` have come or ms pass.
  bool waitReplies(size_t n, int ms) {
    return env.runUntil([&] { return replies.size() >= n; }, ms);
  }

  size_t endedCount() const {
    size_t n = 0;
    for (const FloodConn& c : conns) n += c.ended ? 1 : 0;
    return n;
  }

  // An openssl s_client session through the service; false with a message
  // when the handshake fails.
  struct OpensslSession {
    std::unique_ptr<qtls_test::PeerProcess> peer;
    int plain = -1;
    ~OpensslSession() {
      if (plain >= 0) close(plain);
    }
  };
  ::testing::AssertionResult opensslHandshake(OpensslSession& s) {
    int port = 0;
    int ls = qtls_test::listenLoopback(port);
    if (ls < 0) return ::testing::AssertionFailure() << "listen";
    s.peer.reset(new qtls_test::PeerProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                             "-CAfile", certs().path("ca.pem"), "-verify_return_error", "-quiet"}));
    int fd = qtls_test::acceptWithin(ls, 10000);
    close(ls);
    if (fd < 0) return ::testing::AssertionFailure() << "s_client did not connect";
    zl::message m;
    m.set(SYS_FD, uint32_t(fd));
    m.set(zl::bool_id(1), true);
    m.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
    zl::message r = env.call(m, 1, 20000);
    close(fd);
    if (zl::isError(r)) return ::testing::AssertionFailure() << "start: " << zl::getError(r).c_str() << "\n" << s.peer->output();
    s.plain = int(r.get(SYS_FD));
    return ::testing::AssertionSuccess();
  }
  // Data goes both ways on an established session.
  ::testing::AssertionResult exchange(OpensslSession& s, const std::string& tag) {
    std::string down = "to the peer " + tag + "\n", up = "to the relay " + tag + "\n";
    if (!kt::writeAll(s.plain, down)) return ::testing::AssertionFailure() << "plain write";
    s.peer->write(up);
    std::string got = kt::pump(s.plain, "", up.size(), 10000);
    long long end = qtls_test::nowMs() + 10000;
    while (s.peer->output().find(down) == std::string::npos && qtls_test::nowMs() < end) usleep(10000);
    if (got != up) return ::testing::AssertionFailure() << "relay got '" << got << "'";
    if (s.peer->output().find(down) == std::string::npos)
      return ::testing::AssertionFailure() << "peer output: " << s.peer->output();
    return ::testing::AssertionSuccess();
  }

  // The resident size at the peak grew beyond `base` (KiB) by less than
  // the bound; the growth goes into the XML report.
  void expectPeakGrowthBelow(long base, long boundKb) {
    long growth = statusKb(env.kestrad.pid(), "VmHWM") - base;
    RecordProperty("peak_growth_kb", int(growth));
    if (kSizesMeaningful) {
      EXPECT_LT(growth, boundKb) << "KiB";
    }
  }

  std::vector<FloodConn> conns;
  std::vector<int> handed;  // the service's ends, closed on the reply or at the end
  std::vector<std::string> replies;
};

constexpr size_t kFlood = 300;
constexpr size_t kBatch = 50;
constexpr size_t kPartial = 200 * 1024;  // body bytes each flood connection sends
// Growth allowed at the peak for a flood: 300 partial messages held would
// be some 60 MB.
constexpr long kMaxGrowthKb = 40 * 1024;

TEST_F(Limits, PartialCertificatesBeforeTheHelloAreNotBuffered) {
  OpensslSession before, during;
  ASSERT_TRUE(opensslHandshake(before));
  long base = statusKb(env.kestrad.pid(), "VmRSS");
  ASSERT_GT(base, 0);
  // In batches, so that the sessions in handshake stay within their bound.
  for (size_t batch = 0; batch < kFlood / kBatch; ++batch) {
    for (size_t i = 0; i < kBatch; ++i) {
      FloodConn c;
      c.fd = startServer();
      ASSERT_GE(c.fd, 0);
      // Announces a 256 KiB Certificate (the largest accepted) instead of
      // a ClientHello and sends 200 KiB of it.
      c.out = partialMessage(11, 256 * 1024, kPartial);
      conns.push_back(c);
    }
    drive(20000);
    // A handshake in the middle of the flood works.
    if (batch == kFlood / kBatch / 2) {
      EXPECT_TRUE(opensslHandshake(during));
    }
    EXPECT_TRUE(waitReplies(conns.size(), 10000)) << replies.size() << " of " << conns.size() << " sessions ended";
  }
  for (const std::string& r : replies) EXPECT_EQ("ssl: unexpected message", r);
  expectPeakGrowthBelow(base, kMaxGrowthKb);
  EXPECT_TRUE(exchange(before, "before"));
  EXPECT_TRUE(exchange(during, "during"));
  OpensslSession after;
  EXPECT_TRUE(opensslHandshake(after));
  EXPECT_TRUE(exchange(after, "after"));
}

TEST_F(Limits, PartialClientCertificatesShareOnePool) {
  long base = statusKb(env.kestrad.pid(), "VmRSS");
  ASSERT_GT(base, 0);
  zl::message ask;
  ask.set(zl::u32_id(9), 1u);  // ask for a client certificate, do not require one
  const std::string cert = partialMessage(11, 256 * 1024, kPartial);
  // Each connection answers the server's flight with the start of a large
  // Certificate that it never finishes.
  auto answer = [&](FloodConn& c) {
    if (!c.helloDone && flightDone(c.in)) {
      c.helloDone = true;
      c.out += cert;
    }
  };
  for (size_t batch = 0; batch < kFlood / kBatch; ++batch) {
    for (size_t i = 0; i < kBatch; ++i) {
      FloodConn c;
      c.fd = startServer(ask);
      ASSERT_GE(c.fd, 0);
      c.out = clientHello();
      conns.push_back(c);
    }
    drive(30000, answer);
    // The sessions the pool cannot serve end; wait until no more do.
    size_t seen;
    do {
      seen = replies.size();
      waitReplies(seen + 1, 1000);
    } while (replies.size() != seen);
  }
  drive(1000, answer);
  for (FloodConn& c : conns) EXPECT_TRUE(c.helloDone || c.ended);
  // Most ended with a fatal alert once the pool was used up; those within
  // it wait for the rest of their message.
  size_t ended = endedCount();
  EXPECT_GE(ended, kFlood - 40);
  EXPECT_LT(ended, kFlood);
  EXPECT_EQ(ended, replies.size());
  for (const std::string& r : replies) EXPECT_EQ("ssl: too many handshake bytes buffered", r);
  size_t alerts = 0;
  for (const FloodConn& c : conns)
    if (c.ended && c.in.size() >= 7 && c.in.compare(c.in.size() - 7, 7, bytes({21, 3, 3, 0, 2, 2, 80})) == 0) ++alerts;
  EXPECT_EQ(ended, alerts);
  expectPeakGrowthBelow(base, kMaxGrowthKb);
  // A real client still gets its handshake done.
  OpensslSession s;
  ASSERT_TRUE(opensslHandshake(s));
  EXPECT_TRUE(exchange(s, "during"));
}

TEST_F(Limits, SessionsInHandshakeAreBounded) {
  OpensslSession established;
  ASSERT_TRUE(opensslHandshake(established));
  // Connections that never send anything: the ones beyond the bound are
  // refused at once with a fatal alert.
  const size_t bound = 256;
  for (size_t i = 0; i < kFlood; ++i) {
    FloodConn c;
    c.fd = startServer();
    ASSERT_GE(c.fd, 0);
    conns.push_back(c);
  }
  ASSERT_TRUE(waitReplies(kFlood - bound, 20000)) << replies.size();
  drive(1000);
  for (const std::string& r : replies) EXPECT_EQ("too many handshakes in progress", r);
  size_t alerts = 0;
  for (const FloodConn& c : conns)
    if (c.in == bytes({21, 0, 0, 0, 2, 2, 80})) ++alerts;
  EXPECT_EQ(kFlood - bound, alerts);
  EXPECT_TRUE(exchange(established, "while full"));
  // Once the waiting peers go away there is room again.
  for (FloodConn& c : conns) {
    close(c.fd);
    c.fd = -1;
  }
  ASSERT_TRUE(waitReplies(kFlood, 20000)) << replies.size();
  OpensslSession after;
  EXPECT_TRUE(opensslHandshake(after));
  EXPECT_TRUE(exchange(after, "after"));
}

// A DTLS handshake fragment in a record of its own.
std::string dtlsFragment(uint8_t type, uint32_t total, uint16_t messageSeq, uint64_t recordSeq, size_t len) {
  std::string frag = std::string(1, char(type)) + be(total, 3) + be(messageSeq, 2) + be(0, 3) + be(len, 3) +
                     std::string(len, 'x');
  return bytes({22, 0xfe, 0xff, 0, 0}) + be(recordSeq, 6) + be(frag.size(), 2) + frag;
}

TEST_F(Limits, DtlsFragmentsBeforeTheHelloAreNotBuffered) {
  long base = statusKb(env.kestrad.pid(), "VmRSS");
  ASSERT_GT(base, 0);
  const size_t n = 100;
  for (size_t i = 0; i < n; ++i) {
    FloodConn c;
    c.fd = startServer(zl::message(), true);
    ASSERT_GE(c.fd, 0);
    // Fragments of four 256 KiB Certificates: the ones ahead of the next
    // message first, then the next one.
    for (uint16_t seq = 4; seq-- > 0;) {
      std::string d = dtlsFragment(11, 256 * 1024, seq, 3 - seq, 1000);
      ASSERT_EQ(ssize_t(d.size()), send(c.fd, d.data(), d.size(), 0));
    }
    conns.push_back(c);
  }
  EXPECT_TRUE(waitReplies(n, 20000)) << replies.size() << " of " << n << " sessions ended";
  for (const std::string& r : replies) EXPECT_EQ("ssl: unexpected message", r);
  expectPeakGrowthBelow(base, kMaxGrowthKb);
  // Each peer got the alert as a datagram.
  for (FloodConn& c : conns) {
    char buf[256];
    ssize_t r = recv(c.fd, buf, sizeof buf, 0);
    EXPECT_EQ(bytes({21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 10}), std::string(buf, r > 0 ? size_t(r) : 0));
  }
}

TEST_F(Limits, RunsOfEmptyRecordsEndTheConnectionAfter32) {
  struct Case {
    const char* before;
    const char* between;  // "" = the ClientHello in one record
    const char* reply;
  } cases[] = {
      {"32", "", "ok"},
      {"33", "", "ssl: too many empty records"},
      // A record with content starts the count again.
      {"32", "32", "ok"},
      {"0", "33", "ssl: too many empty records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.between);
    int port = 0;
    int ls = qtls_test::listenLoopback(port);
    ASSERT_GE(ls, 0);
    std::vector<std::string> argv = {"python3", kt::srcDir() + "/tls_peer.py", "empty", std::to_string(port),
                                     certs().path("ca.pem"), "localhost", c.before};
    if (*c.between) argv.push_back(c.between);
    kt::Proc peer;
    ASSERT_TRUE(peer.start(argv));
    int fd = qtls_test::acceptWithin(ls, 10000);
    close(ls);
    ASSERT_GE(fd, 0);
    zl::message m;
    m.set(SYS_FD, uint32_t(fd));
    m.set(zl::bool_id(1), true);
    m.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
    zl::message r = env.call(m, 1, 20000);
    close(fd);
    EXPECT_EQ(std::string(c.reply), zl::isError(r) ? std::string(zl::getError(r).c_str()) : "ok");
    std::string line = peer.waitLine("handshake ", 10000);
    EXPECT_EQ(std::string(c.reply) == "ok", line == "handshake ok") << line;
    if (r.has(SYS_FD)) close(int(r.get(SYS_FD)));
  }
}

}  // namespace
