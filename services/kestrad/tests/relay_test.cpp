// The relay end to end: the real kestrad, the real certificate manager (the
// stand-in where a test needs what the real one never does), Python's ssl
// module as the peer, and this process as the bus caller.
#include <gtest/gtest.h>

#include "services/kestrad/tests/kestrad_env.h"
#include "tests/support/files.h"

namespace {

class Relay : public kt::ServiceTest {
 protected:
  // A Python TLS echo server; returns its port.
  int startEchoServer(kt::Proc& p, const std::string& cert = "srv", const std::string& ca = "") {
    std::vector<std::string> argv = {"python3", kt::srcDir() + "/tls_peer.py", "server", certs().path(cert + ".pem"),
                                     certs().path(cert + ".key")};
    if (!ca.empty()) argv.push_back(certs().path(ca));
    if (!p.start(argv)) return -1;
    std::string line = p.waitLine("port ");
    return line.empty() ? -1 : atoi(line.c_str() + 5);
  }

  // Command 1 on a new TCP connection to the port.
  zl::message startClient(int port, zl::message m) {
    int fd = kt::tcpConnect(port);
    EXPECT_GE(fd, 0);
    m.set(SYS_FD, uint32_t(fd));
    zl::message r = env.call(m, 1);
    close(fd);
    return r;
  }

};

TEST_F(Relay, ClientRelaysBulkDataBothWaysAndReportsDetails) {
  kt::Proc peer;
  int port = startEchoServer(peer);
  ASSERT_GT(port, 0);
  zl::message m;
  m.set(zl::u32_id(9), 2u);  // validate the server
  m.set(zl::string_id(7), "localhost");
  m.set(zl::string_id(15), "localhost");
  m.set(zl::bool_id(11), true);
  zl::message r = startClient(port, m);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_NE(r.get(STD_ID, 0), 0u);
  EXPECT_EQ(string("localhost"), r.get(zl::string_id(30)));
  EXPECT_EQ(string("TLSv1.2"), r.get(zl::string_id(23)));
  EXPECT_FALSE(r.get(zl::string_id(20)).empty());
  EXPECT_EQ(32u, r.get(zl::raw_id(31)).size());
  EXPECT_EQ(32u, r.get(zl::raw_id(32)).size());
  EXPECT_EQ(48u, r.get(zl::raw_id(33)).size());
  ASSERT_TRUE(r.has(SYS_FD));
  int plain = int(r.get(SYS_FD));
  // More than the pending limit in one go, so that reading pauses and
  // resumes on both sides.
  std::string data = kt::randomBytes(3 << 20);
  std::string got = kt::pump(plain, data, data.size());
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
  close(plain);
  // Closing the plain side ends the TLS side with close_notify.
  EXPECT_NE("", peer.waitLine("version TLSv1.2", 5000));
  EXPECT_EQ("close_notify", peer.waitLine("", 5000));
}

TEST_F(Relay, ClientOffersNoMd5SignaturesAndHandshakesWithOpenssl) {
  kt::Proc peer;
  int port = startEchoServer(peer);
  ASSERT_GT(port, 0);
  zl::message m;
  m.set(zl::u32_id(9), 2u);
  m.set(zl::string_id(7), "localhost");
  zl::message r = startClient(port, m);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  // The pairs of the ClientHello as the peer saw them: none with hash
  // byte 1 (MD5), the SHA-256 ones there.
  std::string line = peer.waitLine("sigalgs", 5000);
  ASSERT_EQ(0u, line.find("sigalgs ")) << line;
  std::string pairs = "," + line.substr(8) + ",";
  EXPECT_EQ(std::string::npos, pairs.find(",01")) << line;
  EXPECT_NE(std::string::npos, pairs.find(",0401,")) << line;
  EXPECT_NE(std::string::npos, pairs.find(",0403,")) << line;
  EXPECT_NE("", peer.waitLine("version TLSv1.2", 5000));
  int plain = int(r.get(SYS_FD));
  EXPECT_EQ("echo me", kt::pump(plain, "echo me", 7, 5000));
  close(plain);
}

TEST_F(Relay, ClientValidationFailuresAreReportedWithTheirText) {
  struct Case {
    const char* cert;
    const char* name;
    const char* text;
  } cases[] = {
      {"old", "localhost", "ssl: "},
      {"srv", "otherhost", "ssl: "},
  };
  for (const Case& c : cases) {
    kt::Proc peer;
    int port = startEchoServer(peer, c.cert);
    ASSERT_GT(port, 0);
    zl::message m;
    m.set(zl::u32_id(9), 2u);
    m.set(zl::string_id(7), c.name);
    zl::message r = startClient(port, m);
    ASSERT_TRUE(zl::isError(r)) << c.cert;
    EXPECT_EQ(ERR_FAILED, zl::getErrno(r));
    EXPECT_EQ(0u, zl::getError(r).find(c.text)) << zl::getError(r).c_str();
  }
}

TEST_F(Relay, StartFailuresTable) {
  struct Case {
    const char* what;
    uint32_t cert;
    const char* ciphers;
    const char* store;
    const char* anchors;
    bool fd;
    const char* text;
  } cases[] = {
      {"no fd", 0, "", "", "", false, "no fd provided"},
      {"unknown certificate", 99, "", "", "", true, "no key for certificate found"},
      {"cipher list", 0, "NOSUCHSUITE:@@", "", "", true, "couldn't parse cipher list"},
      {"store directory", 0, "", "/no/such/dir", "", true, "couldn't load store"},
      {"anchors", 0, "", "", "not a certificate", true, "invalid cert str"},
  };
  for (const Case& c : cases) {
    int tcp[2];
    ASSERT_TRUE(kt::tcpPair(tcp));
    zl::message m;
    if (c.fd) m.set(SYS_FD, uint32_t(tcp[0]));
    if (c.cert) m.set(zl::u32_id(2), c.cert);
    if (*c.ciphers) m.set(zl::string_id(3), c.ciphers);
    if (*c.store) m.set(zl::string_id(22), c.store);
    if (*c.anchors) m.set(zl::string_id(24), c.anchors);
    m.set(zl::u32_id(9), 2u);
    zl::message r = env.call(m, 1);
    EXPECT_TRUE(zl::isError(r)) << c.what;
    EXPECT_EQ(string(c.text), zl::getError(r)) << c.what;
    close(tcp[0]);
    close(tcp[1]);
  }
}

TEST_F(Relay, AccessIsForSystemCallersAndTheStartingPath) {
  int tcp[2];
  ASSERT_TRUE(kt::tcpPair(tcp));
  // A caller without the system bit is refused before anything happens.
  zl::message m;
  m.set(SYS_FD, uint32_t(tcp[0]));
  m.set(SYS_POLICY, 0x7fffffffu);
  zl::message r = env.call(m, 1);
  EXPECT_EQ(ERR_INUSE, zl::getErrno(r));

  // A session started by the looper [300] cannot be ended by [300, 7].
  kt::Proc peer;
  int port = startEchoServer(peer);
  ASSERT_GT(port, 0);
  r = startClient(port, zl::message());
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  int plain = int(r.get(SYS_FD));
  zl::Handler other;
  env.loop->addHandler(7, &other);
  zl::message end;
  end.set(STD_ID, r.get(STD_ID, 0));
  EXPECT_EQ(ERR_NOTFOUND, zl::getErrno(env.call(end, 3, 5000, &other)));
  EXPECT_EQ(ERR_NOTFOUND, zl::getErrno(env.call(end, 2, 5000, &other)));
  EXPECT_FALSE(zl::isError(env.call(end, 3)));
  EXPECT_EQ(ERR_NOTFOUND, zl::getErrno(env.call(end, 3)));
  env.loop->removeHandler(7);
  close(plain);
  close(tcp[0]);
  close(tcp[1]);
}

// The stand-in counts the key hand-outs, which the real manager does not
// show; it also serves a certificate with another certificate's key.
class RelayFake : public kt::FakeCmTest {};

TEST_F(RelayFake, KeyOfAnotherCertificateIsRefused) {
  int tcp[2];
  ASSERT_TRUE(kt::tcpPair(tcp));
  zl::message m;
  m.set(SYS_FD, uint32_t(tcp[0]));
  m.set(zl::u32_id(2), uint32_t(kt::SRV_WITH_CLI_KEY));
  m.set(zl::u32_id(9), 2u);
  zl::message r = env.call(m, 1);
  EXPECT_TRUE(zl::isError(r));
  EXPECT_EQ(string("private key is invalid"), zl::getError(r));
  close(tcp[0]);
  close(tcp[1]);
}

TEST_F(RelayFake, ServerWithCertificateFromTheManagerSharesItsContext) {
  for (uint32_t cert : {uint32_t(kt::SRV_CERT), uint32_t(kt::EC_CERT)}) {
    for (int round = 0; round < 2; ++round) {
      int tcp[2];
      ASSERT_TRUE(kt::tcpPair(tcp));
      // The Python client connects to tcp[0]'s peer: hand over the accepted
      // end; the client side is driven by a child.
      int ls = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ASSERT_EQ(0, bind(ls, (sockaddr*)&a, sizeof a));
      ASSERT_EQ(0, listen(ls, 1));
      getsockname(ls, (sockaddr*)&a, &len);
      kt::Proc client;
      ASSERT_TRUE(client.start({"python3", kt::srcDir() + "/tls_peer.py", "client", std::to_string(ntohs(a.sin_port)),
                                certs().path("ca.pem"), "localhost", "200000"}));
      int fd = accept(ls, nullptr, nullptr);
      close(ls);
      zl::message m;
      m.set(SYS_FD, uint32_t(fd));
      m.set(zl::bool_id(1), true);
      m.set(zl::u32_id(2), cert);
      zl::message r = env.call(m, 1);
      close(fd);
      ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
      int plain = int(r.get(SYS_FD));
      // Echo on the plain side.
      std::string got = kt::pump(plain, "", 200000, 10000);
      EXPECT_EQ(200000u, got.size());
      EXPECT_TRUE(kt::writeAll(plain, got));
      EXPECT_EQ(0, client.wait(10000)) << "cert " << cert;
      close(plain);
      close(tcp[0]);
      close(tcp[1]);
    }
  }
  // One fetch per certificate: the second session of each found its context.
  // A second with no session between the rounds (a slow client start on a
  // loaded machine) lets the relay drop its contexts, and then the next
  // session fetches again.
  std::string log = testsupport::readText(env.root + "/kestrad.log");
  unsigned idleExits = 0;
  for (size_t at = log.find("onExitTimeout. sessions: 0"); at != std::string::npos;
       at = log.find("onExitTimeout. sessions: 0", at + 1))
    ++idleExits;
  zl::message count = env.callCm(1, zl::message(), 102);
  EXPECT_GE(count.get(STD_COUNT, 0), 2u);
  EXPECT_LE(count.get(STD_COUNT, 0), 2u + idleExits) << log;
}

}  // namespace

namespace {

class RelayPair : public Relay {
 protected:
  // A kestrad server session and a kestrad client session on the two ends
  // of one TCP connection; their plain ends.
  bool startPair(zl::message server, zl::message client, int plain[2], uint32_t ids[2]) {
    int tcp[2];
    if (!kt::tcpPair(tcp)) return false;
    server.set(SYS_FD, uint32_t(tcp[1]));
    server.set(zl::bool_id(1), true);
    client.set(SYS_FD, uint32_t(tcp[0]));
    zl::message replies[2];
    int got = 0;
    zl::message* ms[2] = {&server, &client};
    for (int i = 0; i < 2; ++i) {
      ms[i]->set(SYS_TO, vector<unsigned>({12}));
      ms[i]->set(SYS_CMD, 1u);
      env.loop->postMessage(*ms[i], 10000, [&replies, &got, i](const zl::message& r) {
        replies[i] = r;
        ++got;
      });
    }
    bool ok = env.runUntil([&] { return got == 2; });
    close(tcp[0]);
    close(tcp[1]);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(zl::isError(replies[i])) << zl::getError(replies[i]).c_str();
      plain[i] = replies[i].has(SYS_FD) ? int(replies[i].get(SYS_FD)) : -1;
      ids[i] = replies[i].get(STD_ID, 0);
    }
    return ok && plain[0] >= 0 && plain[1] >= 0;
  }
};

std::string item(uint32_t type, const std::string& body) {
  uint32_t n = uint32_t(body.size());
  char h[8] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type),
               char(n >> 24),    char(n >> 16),    char(n >> 8),    char(n)};
  return std::string(h, 8) + body;
}

TEST_F(RelayPair, ItemFramingCarriesItemsAndSplitsLongOnes) {
  zl::message s, c;
  s.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
  s.set(zl::bool_id(9), true);
  c.set(zl::bool_id(9), true);
  int plain[2];
  uint32_t ids[2];
  ASSERT_TRUE(startPair(s, c, plain, ids));
  // A short item arrives as one item; one of 40000 bytes (beyond one engine
  // send) arrives whole, as items of at most 16000 bytes.
  std::string small = kt::randomBytes(100), big = kt::randomBytes(40000);
  ASSERT_TRUE(kt::writeAll(plain[1], item(0, small) + item(0, big)));
  std::string got = kt::pump(plain[0], "", 8 + 100 + 3 * 8 + 40000, 10000);
  ASSERT_EQ(size_t(8 + 100 + 3 * 8 + 40000), got.size());
  EXPECT_EQ(item(0, small), got.substr(0, 108));
  std::string body;
  size_t at = 108;
  while (at + 8 <= got.size()) {
    uint32_t n = (uint8_t(got[at + 4]) << 24) | (uint8_t(got[at + 5]) << 16) | (uint8_t(got[at + 6]) << 8) |
                 uint8_t(got[at + 7]);
    EXPECT_EQ(0, got[at + 3]);
    EXPECT_LE(n, 16000u);
    body += got.substr(at + 8, n);
    at += 8 + n;
  }
  EXPECT_TRUE(body == big);
  // An item of type 1 ends the session: the other side sees the end.
  ASSERT_TRUE(kt::writeAll(plain[1], item(1, "x")));
  std::string rest = kt::pump(plain[1], "", 1, 3000);
  EXPECT_EQ("", rest);
  zl::message end;
  end.set(STD_ID, ids[1]);
  EXPECT_EQ(ERR_NOTFOUND, zl::getErrno(env.call(end, 3)));
  close(plain[0]);
  close(plain[1]);
}

TEST_F(RelayPair, GiveBackAnswersOnceQuietWithTheRecordState) {
  zl::message s, c;
  s.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
  s.set(zl::string_id(3), "ECDHE-RSA-AES256-GCM-SHA384");
  c.set(zl::u32_id(9), 2u);
  c.set(zl::string_id(7), "localhost");
  int plain[2];
  uint32_t ids[2];
  ASSERT_TRUE(startPair(s, c, plain, ids));
  std::string data = kt::randomBytes(50000);
  ASSERT_TRUE(kt::writeAll(plain[1], data));
  EXPECT_EQ(data.size(), kt::pump(plain[0], "", data.size(), 10000).size());

  zl::message gb;
  gb.set(STD_ID, ids[1]);
  zl::message r = env.call(gb, 2);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(157u, r.get(zl::u32_id(1), 0));
  EXPECT_EQ(157u, r.get(zl::u32_id(11), 0));
  EXPECT_EQ(32u, r.get(zl::raw_id(2)).size());
  EXPECT_EQ(32u, r.get(zl::raw_id(12)).size());
  EXPECT_EQ(4u, r.get(zl::raw_id(3)).size());
  EXPECT_EQ(8u, r.get(zl::raw_id(5)).size());
  EXPECT_EQ(8u, r.get(zl::raw_id(15)).size());
  EXPECT_EQ(string("TLSv1.2"), r.get(zl::string_id(23)));
  EXPECT_EQ(string("ECDHE-RSA-AES256-GCM-SHA384"), r.get(zl::string_id(20)));
  EXPECT_FALSE(r.get(zl::raw_id(21)).empty());
  ASSERT_TRUE(r.has(SYS_FD));
  // The write counter counts the records sent: the client sent at least
  // its Finished and the data.
  vector<unsigned char> ws = r.get(zl::raw_id(15));
  EXPECT_GE(ws[7], 2);
  close(int(r.get(SYS_FD)));
  // The session is gone; so is a second give-back's target.
  EXPECT_EQ(ERR_NOTFOUND, zl::getErrno(env.call(gb, 2)));
  close(plain[0]);
  close(plain[1]);
}

TEST_F(Relay, TrustStoreReloadAndCrlSetting) {
  std::string hs = env.root + "/var/cm/hash_sha1";
  auto attempt = [&](bool noCrl) {
    kt::Proc peer;
    int port = startEchoServer(peer);
    zl::message m;
    m.set(zl::u32_id(9), 2u);
    m.set(zl::string_id(7), "localhost");
    if (noCrl) m.set(zl::bool_id(10), true);
    zl::message r = startClient(port, m);
    if (r.has(SYS_FD)) close(int(r.get(SYS_FD)));
    return zl::isError(r) ? zl::getError(r) : string("ok");
  };
  // Each change reaches kestrad through the manager's notice (a second
  // after the change): wait until the outcome turns.
  auto turnsTo = [&](bool noCrl, const char* want) {
    string got;
    bool ok = env.runUntil(
        [&] {
          got = attempt(noCrl);
          return got.find(want) != -1;
        },
        10000);
    EXPECT_TRUE(ok) << "wanted " << want << ", got " << got.c_str();
  };
  ASSERT_TRUE(kt::sh("rm -f " + hs + "/00000001.r0"));
  // The CA leaves the trust store: its link goes and kestrad reloads.
  zl::message untrust;
  untrust.set(STD_ID, uint32_t(kt::CA_CERT));
  untrust.set(zl::bool_id(12), false);
  ASSERT_FALSE(zl::isError(env.callCm(1, untrust, CMD_SETOBJ)));
  turnsTo(false, "ssl: ");
  // The CA comes back. CRL checking is on (the manager's setting) and no
  // CRL is there.
  zl::message trust;
  trust.set(STD_ID, uint32_t(kt::CA_CERT));
  trust.set(zl::bool_id(12), true);
  ASSERT_FALSE(zl::isError(env.callCm(1, trust, CMD_SETOBJ)));
  turnsTo(true, "ok");
  string crlText = attempt(false);
  EXPECT_NE(-1, int(crlText.find("CRL"))) << crlText.c_str();
  // The manager turns CRL checking off: new contexts go without it.
  zl::message off;
  off.set(zl::bool_id(2), false);
  ASSERT_FALSE(zl::isError(env.callCm(13, off, CMD_SET)));
  turnsTo(false, "ok");
}

}  // namespace
