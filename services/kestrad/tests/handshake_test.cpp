// Handshake negotiation, faults and the key-exchange maths: engine client
// against engine server in memory, and hand-made messages fed to one side.
#include <gtest/gtest.h>

#include "platform/qcrypt/asn1.h"
#include "services/kestrad/tests/interop_util.h"

using namespace qtls;
using qtls_test::TestPki;

namespace {

// A client and a server wired together in memory. `tamper` may change the
// bytes on their way from the client to the server.
struct Pair {
  // Both must be set before start(), which hands them to the connections. Settings such as
  // maxVersion are changed on them first.
  std::shared_ptr<TlsConfig> cconf, sconf;
  // Bytes in flight: the output callbacks append here and run() empties them, so nothing is
  // delivered from inside a callback.
  std::vector<uint8_t> toServer, toClient;
  std::unique_ptr<TlsServerConnection> server;
  std::unique_ptr<TlsClientConnection> client;
  std::string serverData, clientData;
  // It gets all bytes queued since the last delivery, which can be several records in one buffer,
  // so an offset such as b[5] refers to the first record only. An empty function leaves the
  // traffic alone.
  std::function<void(std::vector<uint8_t>&)> tamper;

  // The callbacks hold `this`, so a Pair must stay where it is once started. Nothing else sets the
  // exchange going: the client queues its ClientHello when it is constructed, and run() carries on
  // from there.
  void start() {
    server.reset(new TlsServerConnection(
        sconf, PeerCheck(), [this](const uint8_t* p, size_t n) { toClient.insert(toClient.end(), p, p + n); },
        [this](const uint8_t* p, size_t n) { serverData.append(reinterpret_cast<const char*>(p), n); }));
    client.reset(new TlsClientConnection(
        cconf, "localhost", PeerCheck(), [this](const uint8_t* p, size_t n) { toServer.insert(toServer.end(), p, p + n); },
        [this](const uint8_t* p, size_t n) { clientData.append(reinterpret_cast<const char*>(p), n); }));
    run();
  }
  void run() {
    // Stops when neither side has anything left to say. The limit of 20 rounds keeps two engines
    // that answer each other forever from hanging the test.
    for (int i = 0; i < 20 && (!toServer.empty() || !toClient.empty()); ++i) {
      if (!toServer.empty()) {
        std::vector<uint8_t> b;
        // The swap takes the bytes and leaves the queue empty, so the loop condition counts only
        // output that is still undelivered.
        b.swap(toServer);
        if (tamper) tamper(b);
        // Input for a closed side is dropped, but its queue has been emptied all the same, so the
        // loop can still end.
        if (!server->closed) server->feed(b.data(), b.size());
      }
      if (!toClient.empty()) {
        std::vector<uint8_t> b;
        b.swap(toClient);
        // The client sees the server's answer in the same round; what it replies waits in toServer
        // for the next one.
        if (!client->closed) client->feed(b.data(), b.size());
      }
    }
  }
};

// An empty `cert` means an endpoint without a certificate. The check is an EXPECT because gtest's
// ASSERT macros return without a value and so can't stand in a function that returns one.
std::shared_ptr<TlsConfig> conf(const char* ciphers, const char* cert, uint32_t verifyMode = 0, bool trust = false) {
  std::shared_ptr<TlsConfig> c = qtls_test::engineConfig(ciphers, cert, verifyMode, trust);
  EXPECT_TRUE(c) << ciphers << " " << cert;
  return c;
}

class Handshake : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests on this fixture
  // can load keys and certificates without checking the PKI again.
  void SetUp() override { ASSERT_TRUE(TestPki::get().ok()); }
};

// ---- engine against engine

struct PairCase {
  // One handshake to try. Only the client's highest version is limited per row; the server keeps
  // the one its config came with.
  const char* name;
  const char* clientCiphers;
  const char* serverCiphers;
  const char* serverCert;
  uint16_t clientMax;
  const char* clientCert;
  // Mode 1 demands a client certificate and mode 2 lets the client go without one. Any mode but 0
  // also turns on `trust` in the server's config.
  uint32_t serverVerify;
  const char* expectSuite;  // "" = the handshake fails
  uint32_t serverError;     // expected server code on failure
};

// Some rows work as pairs. client_cert_mode2_none and client_cert_mode1_none differ only in the
// verify mode: 2 completes, 1 ends with TLS_ERR_EMPTY_CHAIN. In adh_table_order both sides allow
// all of ADH and AES128-SHA comes out; in adh_sha256 the same server gives AES256-SHA256 because
// the client offers nothing else.
const PairCase kPairCases[] = {
    {"ecdhe_rsa_gcm", "DEFAULT", "DEFAULT", "rsa", 0x0303, "", 0, "ECDHE-RSA-AES128-GCM-SHA256", 0},
    {"x25519_p384_gcm384", "ECDHE-ECDSA-AES256-GCM-SHA384", "DEFAULT", "p384", 0x0303, "", 0,
     "ECDHE-ECDSA-AES256-GCM-SHA384", 0},
    {"ed25519", "ECDHE-ECDSA-AES128-SHA256", "DEFAULT", "ed25519", 0x0303, "", 0, "ECDHE-ECDSA-AES128-SHA256", 0},
    {"dhe_tls10", "DHE-RSA-AES256-SHA", "DEFAULT", "rsa", 0x0301, "", 0, "DHE-RSA-AES256-SHA", 0},
    {"rsa_3des_tls11", "DES-CBC3-SHA", "DES-CBC3-SHA", "rsa", 0x0302, "", 0, "DES-CBC3-SHA", 0},
    {"adh_table_order", "ADH", "ADH", "", 0x0303, "", 0, "ADH-AES128-SHA", 0},
    {"adh_sha256", "ADH-AES256-SHA256", "ADH", "", 0x0303, "", 0, "ADH-AES256-SHA256", 0},
    {"client_cert_mode1_ecdsa", "DEFAULT", "DEFAULT", "rsa", 0x0303, "p256", 1, "ECDHE-RSA-AES128-GCM-SHA256", 0},
    {"client_cert_mode2_none", "DEFAULT", "DEFAULT", "rsa", 0x0303, "", 2, "ECDHE-RSA-AES128-GCM-SHA256", 0},
    {"client_cert_mode1_none", "DEFAULT", "DEFAULT", "rsa", 0x0303, "", 1, "", TLS_ERR_EMPTY_CHAIN},
    // GCM and SHA-256 suites need TLS 1.2.
    {"tls10_gcm_only", "ECDHE-RSA-AES128-GCM-SHA256", "DEFAULT", "rsa", 0x0301, "", 0, "", TLS_ERR_NO_COMMON_CIPHERS},
};

TEST_F(Handshake, EngineAgainstEngine) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.name);
    // A new Pair for each row, so no queued bytes or connection state pass from one case to the
    // next.
    Pair p;
    p.cconf = conf(c.clientCiphers, c.clientCert);
    p.cconf->maxVersion = c.clientMax;
    p.sconf = conf(c.serverCiphers, c.serverCert, c.serverVerify, c.serverVerify != 0);
    p.start();
    // An empty suite name marks a row that must fail. Only the server's state and code are checked
    // then, not how the client took it.
    if (!*c.expectSuite) {
      EXPECT_FALSE(p.server->established);
      EXPECT_EQ(c.serverError, p.server->errorCode);
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace name
    // tells which row it was.
    ASSERT_TRUE(p.client->established) << p.client->errorCode << " " << p.client->errorString().c_str();
    ASSERT_TRUE(p.server->established) << p.server->errorCode;
    EXPECT_STREQ(c.expectSuite, cipherSuiteName(p.client->suite).c_str());
    EXPECT_EQ(p.client->version, p.server->version);
    // Both ends derive the 48-byte master secret on their own, so equal bytes show that they agree
    // on the premaster and on both randoms.
    EXPECT_EQ(0, memcmp(p.client->masterSecret, p.server->masterSecret, 48));
    const char* hello = "hello over the engine";
    ASSERT_TRUE(p.client->sendData(reinterpret_cast<const uint8_t*>(hello), strlen(hello)));
    // sendData only puts the encrypted record into toServer; this second run() carries it to the
    // server, whose data callback fills serverData.
    p.run();
    EXPECT_EQ(hello, p.serverData);
    // The client has a chain of one certificate, so the server must have recorded exactly one.
    if (*c.clientCert) {
      EXPECT_EQ(1u, peerCertificates(*p.server).size());
    }
  }
}

TEST_F(Handshake, CorruptedRsaKeyExchangeFailsOnlyAfterChangeCipherSpec) {
  Pair p;
  p.cconf = conf("AES128-SHA", "");
  p.sconf = conf("AES128-SHA", "rsa");
  // The client's second flight: ClientKeyExchange (type 16) is its first
  // record; flip a byte of the ciphertext.
  p.tamper = [](std::vector<uint8_t>& b) {
    // b[0] is the record type and b[5], after the 5-byte record header, the handshake type. The
    // ciphertext starts at 5 + 4 (handshake header) + 2 (its length) = 11, so b[12] is its second
    // byte and all lengths stay right. The first flight passes untouched, since its b[5] is 1 for
    // ClientHello.
    if (b.size() > 20 && b[0] == 22 && b[5] == 16) b[12] ^= 0x40;
  };
  p.start();
  // The bad block is not noticed at the key exchange: the server goes on
  // with a random premaster, so its keys differ from the client's and the
  // client's encrypted Finished is the first thing that fails (its record
  // does not authenticate).
  EXPECT_FALSE(p.server->established);
  EXPECT_EQ(int(5), p.server->handshakeState);  // the client's ChangeCipherSpec was accepted
  EXPECT_EQ(uint32_t(TLS_ERR_DECRYPT), p.server->errorCode);
}

// DTLS in memory: every output call is one datagram. The server answers the
// first ClientHello with a HelloVerifyRequest; the client's second hello
// carries the cookie and starts the real handshake.
TEST_F(Handshake, DtlsEngineAgainstEngine) {
  for (const char* ciphers : {"ECDHE-RSA-AES128-GCM-SHA256", "DHE-RSA-AES256-SHA"}) {
    SCOPED_TRACE(ciphers);
    std::shared_ptr<TlsConfig> cconf = conf(ciphers, ""), sconf = conf(ciphers, "rsa");
    // DTLS version numbers count down: 0xfeff is 1.0 and 0xfefd is 1.2. The minimum is therefore
    // the larger number here, and the engine has to compare the two the other way round from TLS.
    cconf->minVersion = sconf->minVersion = 0xfeff;
    cconf->maxVersion = sconf->maxVersion = 0xfefd;
    // One element for each datagram. Joining them into one byte stream, as Pair does, would lose
    // the datagram boundaries that DTLS relies on.
    std::vector<std::vector<uint8_t>> toServer, toClient;
    std::string got;
    int helloVerifyRequests = 0;
    TlsServerConnection server(
        sconf, PeerCheck(),
        [&](const uint8_t* p, size_t n) {
          // A DTLS record header is 13 bytes long, so p[13] is the handshake type. The handshake
          // header adds 12 more, hence a message with a body is longer than 25 bytes.
          if (n > 25 && p[0] == 22 && p[13] == HS_HELLO_VERIFY_REQUEST) ++helloVerifyRequests;
          toClient.push_back(std::vector<uint8_t>(p, p + n));
        },
        [&](const uint8_t* p, size_t n) { got.append(reinterpret_cast<const char*>(p), n); });
    TlsClientConnection client(
        cconf, "localhost", PeerCheck(), [&](const uint8_t* p, size_t n) { toServer.push_back(std::vector<uint8_t>(p, p + n)); },
        [](const uint8_t*, size_t) {});
    for (int i = 0; i < 20 && (!toServer.empty() || !toClient.empty()); ++i) {
      // Both queues are taken before either side is fed, so all replies wait for the next round. A
      // flight thus needs a full round, unlike in Pair::run().
      std::vector<std::vector<uint8_t>> a, b;
      a.swap(toServer);
      b.swap(toClient);
      for (auto& d : a) server.feed(d.data(), d.size());
      for (auto& d : b) client.feed(d.data(), d.size());
    }
    ASSERT_TRUE(client.established) << client.errorCode;
    ASSERT_TRUE(server.established) << server.errorCode;
    // Exactly one: none would mean the server skipped the cookie exchange, two that it did not
    // accept the cookie it had handed out.
    EXPECT_EQ(1, helloVerifyRequests);
    EXPECT_EQ(0xfefd, server.version);
    const char* msg = "datagram data";
    ASSERT_TRUE(client.sendData(reinterpret_cast<const uint8_t*>(msg), strlen(msg)));
    // The loop above ended with toServer empty, so it now holds just the application data. It can
    // be walked in place because the server's output goes to toClient.
    for (auto& d : toServer) server.feed(d.data(), d.size());
    EXPECT_EQ(msg, got);
  }
}

// ---- hand-made messages to a server

std::vector<uint8_t> record(uint8_t type, const vector<unsigned char>& msg) {
  // The header is type, version 3.1 and a 16-bit big-endian length: 300 bytes give 1 and 44. The
  // version bytes stay the same whatever version the message inside asks for. Callers keep the
  // payload within what one TLS record may carry.
  std::vector<uint8_t> r = {type, 3, 1, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

// Collects everything a connection sends. cb() holds `this`, so a Captured is declared before its
// connection and is destroyed after it.
struct Captured {
  std::vector<uint8_t> out;
  TlsConnection::OutputCallback cb() {
    return [this](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); };
  }
  // The handshake messages of the captured plaintext records.
  std::vector<std::vector<uint8_t>> messages() const {
    // Works in two passes, since messages and records need not line up: the first strips the
    // record headers and joins the handshake payloads, the second cuts the joined bytes by the
    // length in each message header. It needs whole, unencrypted records in `out`.
    std::vector<std::vector<uint8_t>> m;
    std::vector<uint8_t> hs;
    for (size_t off = 0; off + 5 <= out.size();) {
      size_t len = (out[off + 3] << 8) | out[off + 4];
      if (out[off] == 22) hs.insert(hs.end(), out.begin() + off + 5, out.begin() + off + 5 + len);
      off += 5 + len;
    }
    for (size_t off = 0; off + 4 <= hs.size();) {
      size_t len = (hs[off + 1] << 16) | (hs[off + 2] << 8) | hs[off + 3];
      // The 4-byte header stays on each message, so callers parse from data() + 4.
      m.push_back(std::vector<uint8_t>(hs.begin() + off, hs.begin() + off + 4 + len));
      off += 4 + len;
    }
    return m;
  }
};

// The list owns its extensions through unique_ptr, so it is taken by value and callers must move
// it in.
vector<unsigned char> clientHello(const std::vector<uint16_t>& suites, ExtensionList exts,
                                  std::vector<uint8_t> compression = {}) {
  ClientHello ch;
  ch.version = 0x0303;
  // A fixed random keeps the hello the same on each run; the server has no need for it to be
  // unpredictable.
  memset(ch.random, 7, sizeof ch.random);
  for (uint16_t s : suites) ch.cipherSuites.push_back(s);
  for (uint8_t c : compression) ch.compressionMethods.push_back(c);
  ch.extensions = std::move(exts);
  vector<unsigned char> body;
  writeClientHello(ch, false, body);
  return makeHandshake(HS_CLIENT_HELLO, body, false, 0);
}

// One ClientHello and the server's expected answer. expectError is looked at only when expectSuite
// is 0, and expectRenegotiationInfo only when it is not.
struct ServerCase {
  const char* name;
  std::vector<uint16_t> suites;
  std::vector<SigHashPair> sigAlgs;  // empty = no extension
  std::vector<uint16_t> groups;      // empty = no extension
  std::vector<uint8_t> compression;
  uint16_t expectSuite;  // 0 = failure
  uint32_t expectError;
  bool expectRenegotiationInfo;
};

TEST_F(Handshake, ServerNegotiation) {
  // client_order lists 0x0035 first and gets it, so the client's order decides. In the second row
  // the only groups are 19 and 21, so ECDHE suite 0xC02F is passed over for DHE suite 0x009E. The
  // third offers ECDSA signatures only, and the server with its RSA certificate then refuses even
  // 0x002F, whose key exchange it would not have to sign. Deflate alone is refused, but deflate
  // next to null is fine.
  const ServerCase cases[] = {
      {"client_order", {0x0035, 0xC02F}, {}, {}, {}, 0x0035, 0, false},
      {"ecdhe_impossible_without_p_groups", {0xC02F, 0x009E}, {{4, 1}}, {19, 21}, {}, 0x009E, 0, false},
      {"only_ecdsa_sigalgs_rsa_cert", {0xC02F, 0x009E, 0x002F}, {{4, 3}}, {}, {}, 0, TLS_ERR_NO_COMMON_CIPHERS, false},
      {"scsv_anywhere", {0xC02F, 0x00FF}, {}, {}, {}, 0xC02F, 0, true},
      {"deflate_only", {0xC02F}, {}, {}, {1}, 0, TLS_ERR_DECODE, false},
      {"deflate_and_null", {0xC02F}, {}, {}, {1, 0}, 0xC02F, 0, false},
  };
  std::shared_ptr<TlsConfig> sconf = conf("DEFAULT", "rsa");
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    TlsServerConnection s(sconf, PeerCheck(), cap.cb(), [](const uint8_t*, size_t) {});
    ExtensionList exts;
    // An empty vector leaves the extension out altogether, which is not the same as sending it
    // with an empty list.
    if (!c.sigAlgs.empty()) {
      vector<SigHashPair> v;
      // The engine's `vector` is a type of its own and not std::vector, so the elements are copied
      // over one by one.
      for (const SigHashPair& p : c.sigAlgs) v.push_back(p);
      exts.push_back(std::unique_ptr<TlsExtension>(new SignatureAlgorithmsExtension(v)));
    }
    if (!c.groups.empty()) {
      vector<uint16_t> v;
      for (uint16_t g : c.groups) v.push_back(g);
      exts.push_back(std::unique_ptr<TlsExtension>(new SupportedGroupsExtension(v)));
    }
    std::vector<uint8_t> rec = record(22, clientHello(c.suites, std::move(exts), c.compression));
    s.feed(rec.data(), rec.size());
    if (c.expectSuite == 0) {
      EXPECT_TRUE(s.closed);
      EXPECT_EQ(c.expectError, s.errorCode);
      continue;
    }
    ASSERT_FALSE(s.closed) << s.errorCode;
    EXPECT_EQ(c.expectSuite, s.suite.id);
    std::vector<std::vector<uint8_t>> msgs = cap.messages();
    // The shortest flight here is ServerHello, Certificate and ServerHelloDone, as with RSA key
    // exchange; the DHE and ECDHE suites add a ServerKeyExchange.
    ASSERT_GE(msgs.size(), 3u);
    ServerHello sh;
    ASSERT_TRUE(parseServerHello(msgs[0].data() + 4, msgs[0].size() - 4, sh));
    // Only the row with 0x00FF in its suite list asks for secure renegotiation, and it does so
    // without sending the extension itself. The other rows must not get an answer to something
    // they did not ask.
    EXPECT_EQ(c.expectRenegotiationInfo, findExtension(sh.extensions, EXT_RENEGOTIATION_INFO) != nullptr);
    // An empty id tells the client that this session can't be resumed by id.
    EXPECT_TRUE(sh.sessionId.empty());
  }
}

// ---- hand-made messages to a client

vector<unsigned char> serverHello(uint16_t version, uint16_t suite, const std::vector<uint8_t>& extBlock) {
  vector<unsigned char> body;
  unsigned char random[32];
  memset(random, 9, sizeof random);
  // Writes the fixed part, up to and including the compression method.
  writeServerHello(version, random, suite, false, body);
  // With no extensions even the 2-byte block length is left out, which is the older form of
  // ServerHello. Otherwise the length goes first: the 5-byte renegotiation_info gives 00 05 and
  // then its bytes.
  if (!extBlock.empty()) {
    putU16(body, uint16_t(extBlock.size()));
    putBytes(body, extBlock.data(), extBlock.size());
  }
  return makeHandshake(HS_SERVER_HELLO, body, false, 0);
}

TEST_F(Handshake, ClientChecksServerHello) {
  struct Case {
    const char* name;
    vector<unsigned char> msg;
    uint16_t minVersion;
    uint32_t expectError;  // 0 = accepted
  };
  // A well-formed empty renegotiation_info: type 0xff01, length 1, one zero byte. It parses, so
  // what the client objects to is its presence.
  const uint8_t reneg[] = {0xff, 0x01, 0x00, 0x01, 0x00};
  const uint8_t unknown[] = {0x00, 0x17, 0x00, 0x00};  // extended_master_secret: not read, accepted
  // An empty certificate list is valid as a message, so only its place before the ServerHello is
  // wrong.
  vector<unsigned char> cert = makeHandshake(HS_CERTIFICATE, vector<unsigned char>{0, 0, 0}, false, 0);
  vector<unsigned char> skx = makeHandshake(HS_SERVER_KEX, vector<unsigned char>{3, 0, 19, 1, 4}, false, 0);
  // Each bad ServerHello has one thing wrong. version_below_min uses 0xC013, which the client
  // offers and which works at TLS 1.1, so only the client's minimum of 0x0303 can refuse it.
  // gcm_at_tls10 uses an offered suite at an allowed version, but GCM needs TLS 1.2.
  Case cases[] = {
      {"accepted", serverHello(0x0303, 0xC02F, {}), 0x0301, 0},
      {"unknown_extension_ignored", serverHello(0x0303, 0xC02F, std::vector<uint8_t>(unknown, unknown + 4)), 0x0301, 0},
      {"suite_not_offered", serverHello(0x0303, 0x0039, {}), 0x0301, TLS_ERR_ILLEGAL_PARAMETER},
      {"renegotiation_info", serverHello(0x0303, 0xC02F, std::vector<uint8_t>(reneg, reneg + 5)), 0x0301,
       TLS_ERR_UNSUPPORTED_EXTENSION},
      {"version_below_min", serverHello(0x0302, 0xC013, {}), 0x0303, TLS_ERR_PEER_VERSION},
      {"gcm_at_tls10", serverHello(0x0301, 0xC02F, {}), 0x0301, TLS_ERR_ILLEGAL_PARAMETER},
      {"certificate_first", cert, 0x0301, TLS_ERR_UNEXPECTED_MESSAGE},
      {"server_kex_first", skx, 0x0301, TLS_ERR_UNEXPECTED_MESSAGE},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new config for each case, because minVersion is changed on it.
    std::shared_ptr<TlsConfig> cconf = conf("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA", "");
    cconf->minVersion = c.minVersion;
    Captured cap;
    TlsClientConnection cl(cconf, "", PeerCheck(), cap.cb(), [](const uint8_t*, size_t) {});
    std::vector<uint8_t> rec = record(22, c.msg);
    cl.feed(rec.data(), rec.size());
    EXPECT_EQ(c.expectError, cl.errorCode) << cl.errorString().c_str();
    // An error and a closed connection must go together: no code without closing, and no closing
    // without a code.
    EXPECT_EQ(c.expectError != 0, cl.closed);
  }
}

TEST_F(Handshake, ClientRefusesSmallCurvesInServerKeyExchange) {
  // Anonymous ECDH, so the ServerKeyExchange follows the ServerHello.
  for (uint16_t group : {uint16_t(GROUP_P192), uint16_t(GROUP_P224), uint16_t(22)}) {
    SCOPED_TRACE(group);
    std::shared_ptr<TlsConfig> cconf = conf("AECDH", "");
    Captured cap;
    TlsClientConnection cl(cconf, "", PeerCheck(), cap.cb(), [](const uint8_t*, size_t) {});
    vector<unsigned char> params;
    vector<unsigned char> point;
    // 49 bytes is an uncompressed P-192 point: the marker 4 and two coordinates of 24 bytes. The
    // same bytes are sent for each group, as the group id alone is reason enough to refuse.
    point.resize(49, 1);
    point[0] = 4;
    writeEcdheParams(group, point, params);
    std::vector<uint8_t> rec = record(22, serverHello(0x0303, 0xC018, {}));
    vector<unsigned char> skx = makeHandshake(HS_SERVER_KEX, params, false, 0);
    std::vector<uint8_t> rec2 = record(22, skx);
    // Both records go in with one feed, so the client must finish the ServerHello and go on with
    // the rest of the same buffer.
    rec.insert(rec.end(), rec2.begin(), rec2.end());
    cl.feed(rec.data(), rec.size());
    EXPECT_EQ(uint32_t(TLS_ERR_DECODE), cl.errorCode);
  }
}

TEST_F(Handshake, ClientBoundsTheDhPrime) {
  // Anonymous DH: 8192 bits are taken, one bit more is refused before any
  // exponentiation (a server must not be able to stall us with a huge group).
  for (size_t bits : {size_t(8192), size_t(8193)}) {
    SCOPED_TRACE(bits);
    std::shared_ptr<TlsConfig> cconf = conf("ADH-AES128-SHA", "");
    Captured cap;
    TlsClientConnection cl(cconf, "", PeerCheck(), cap.cb(), [](const uint8_t*, size_t) {});
    vector<unsigned char> p, g, ys;
    // Rounds up to whole bytes: 8192 bits give 1024 and 8193 give 1025.
    p.resize((bits + 7) / 8, 0xff);
    // Trims the top byte to the odd bits. For 8193 that is (1 << 1) - 1 = 1, so p is exactly one
    // bit too long; 8192 divides evenly and keeps its 0xff.
    if (bits % 8) p[0] = uint8_t((1u << (bits % 8)) - 1);
    g.push_back(2);
    ys.push_back(4);
    vector<unsigned char> params;
    writeDheParams(p, g, ys, params);
    std::vector<uint8_t> in = record(22, serverHello(0x0303, 0x0034, {}));
    vector<unsigned char> skx = makeHandshake(HS_SERVER_KEX, params, false, 0);
    // The message spans records.
    for (size_t off = 0; off < skx.size(); off += 16000) {
      // Keeps each record's payload under the 16384 bytes that TLS allows. At 8193 bits the
      // message has 4 + 1027 + 3 + 3 = 1037 bytes, so a single pass sends it.
      size_t n = std::min(size_t(16000), skx.size() - off);
      std::vector<uint8_t> r2 = record(22, vector<unsigned char>(skx.data() + off, skx.data() + off + n));
      in.insert(in.end(), r2.begin(), r2.end());
    }
    cl.feed(in.data(), in.size());
    // Still open means that the parameters were accepted; no ServerHelloDone follows, so the
    // handshake just waits.
    if (bits == 8192) {
      EXPECT_FALSE(cl.closed) << cl.errorCode;
    } else {
      EXPECT_EQ(uint32_t(TLS_ERR_DECODE), cl.errorCode);
    }
  }
}

// ---- key exchange and signatures

TEST(Kx, ChooseSignatureHash) {
  struct Case {
    const char* name;
    qcrypt::KeyType key;
    uint16_t version;
    // Pairs of hash and signature in TLS numbering: hash 1 is MD5, 2 SHA-1, 4 SHA-256, 5 SHA-384
    // and 6 SHA-512; signature 1 is RSA and 3 ECDSA. {8, 7} stands for Ed25519 as a whole.
    std::vector<SigHashPair> pairs;
    bool ok;
    qcrypt::HashID hash;
  };
  // The peer's order does not decide: {4, 1}, {2, 1} gives SHA-1 and {6, 1}, {4, 1} gives SHA-256.
  // Below TLS 1.2 there are no pairs and the key type fixes the hash, which leaves Ed25519 no way
  // to sign. DTLS 1.2 (0xfefd) counts as TLS 1.2 although its number is far larger.
  const Case cases[] = {
      {"sha1_preferred", qcrypt::KEY_RSA, 0x0303, {{4, 1}, {2, 1}}, true, qcrypt::HASH_SHA1},
      {"sha256", qcrypt::KEY_RSA, 0x0303, {{6, 1}, {4, 1}}, true, qcrypt::HASH_SHA256},
      {"no_rsa_pair", qcrypt::KEY_RSA, 0x0303, {{4, 3}}, false, qcrypt::HASH_NONE},
      {"empty_list_sha1", qcrypt::KEY_EC, 0x0303, {}, true, qcrypt::HASH_SHA1},
      {"ed25519_intrinsic", qcrypt::KEY_ED25519, 0x0303, {{4, 3}, {8, 7}}, true, qcrypt::HASH_NONE},
      {"ed25519_without_pair", qcrypt::KEY_ED25519, 0x0303, {{4, 3}}, false, qcrypt::HASH_NONE},
      {"tls10_rsa", qcrypt::KEY_RSA, 0x0301, {}, true, qcrypt::HASH_MD5_SHA1},
      {"tls11_ec", qcrypt::KEY_EC, 0x0302, {}, true, qcrypt::HASH_SHA1},
      {"tls10_ed25519", qcrypt::KEY_ED25519, 0x0301, {}, false, qcrypt::HASH_NONE},
      {"dtls12_md5_skipped", qcrypt::KEY_EC, 0xfefd, {{1, 3}, {5, 3}}, true, qcrypt::HASH_SHA384},
      {"md5_only_refused", qcrypt::KEY_RSA, 0x0303, {{1, 1}}, false, qcrypt::HASH_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vector<SigHashPair> pairs;
    for (const SigHashPair& p : c.pairs) pairs.push_back(p);
    qcrypt::HashID h = qcrypt::HASH_NONE;
    EXPECT_EQ(c.ok, chooseSignatureHash(c.key, c.version, pairs, h));
    // HASH_NONE is also a valid result, for Ed25519, which hashes by itself. Success must
    // therefore be read from the return value and not from the hash.
    if (c.ok) {
      EXPECT_EQ(c.hash, h);
    }
  }
}

TEST(Kx, ReadDigitallySigned) {
  struct Case {
    const char* name;
    uint16_t version;
    qcrypt::KeyType key;
    std::vector<uint8_t> bytes;
    bool ok;
    qcrypt::HashID hash;
  };
  // From TLS 1.2 on, the bytes are a hash and signature pair, a 2-byte length and the signature:
  // {4, 1, 0, 2, 9, 9} is SHA-256 with RSA and two bytes. Before that the pair is absent and the
  // length comes first. In tls12_signature_cut the length says 3 with one byte left.
  const Case cases[] = {
      {"tls12_rsa_sha256", 0x0303, qcrypt::KEY_RSA, {4, 1, 0, 2, 9, 9}, true, qcrypt::HASH_SHA256},
      {"tls12_md5_refused", 0x0303, qcrypt::KEY_RSA, {1, 1, 0, 2, 9, 9}, false, qcrypt::HASH_NONE},
      {"tls12_sig_byte_mismatch", 0x0303, qcrypt::KEY_RSA, {4, 3, 0, 2, 9, 9}, false, qcrypt::HASH_NONE},
      {"tls12_ed25519", 0x0303, qcrypt::KEY_ED25519, {8, 7, 0, 1, 9}, true, qcrypt::HASH_NONE},
      {"tls12_unknown_hash", 0x0303, qcrypt::KEY_EC, {3, 3, 0, 1, 9}, false, qcrypt::HASH_NONE},
      {"tls12_signature_cut", 0x0303, qcrypt::KEY_EC, {4, 3, 0, 3, 9}, false, qcrypt::HASH_NONE},
      {"tls10_rsa_no_pair", 0x0301, qcrypt::KEY_RSA, {0, 1, 9}, true, qcrypt::HASH_MD5_SHA1},
      {"tls11_ec_sha1", 0x0302, qcrypt::KEY_EC, {0, 1, 9}, true, qcrypt::HASH_SHA1},
      {"tls10_ed25519_refused", 0x0301, qcrypt::KEY_ED25519, {0, 1, 9}, false, qcrypt::HASH_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsReader r(c.bytes.data(), c.bytes.size());
    qcrypt::HashID h = qcrypt::HASH_NONE;
    const unsigned char* sig = nullptr;
    size_t len = 0;
    EXPECT_EQ(c.ok, readDigitallySigned(r, c.version, c.key, h, sig, len));
    if (c.ok) {
      EXPECT_EQ(c.hash, h);
      // The reader must stop right behind the signature, because a caller may check that the
      // message ends there.
      EXPECT_TRUE(r.atEnd());
    }
  }
}

TEST(Kx, DhPeerValueBounds) {
  KxKey own;
  qcrypt::BigNum p, g;
  fixedDhGroup(p, g);
  ASSERT_TRUE(makeDhKey(p, g, qcrypt::getDefaultRng(), own));
  // A peer value of 1 or p - 1 would make the shared secret 1 or p - 1 whatever our private key
  // is; 0 and p both give 0. dhShared reports a refusal by an empty result.
  EXPECT_TRUE(dhShared(own, qcrypt::BigNum(1)).empty());
  EXPECT_TRUE(dhShared(own, p - qcrypt::BigNum(1)).empty());
  EXPECT_TRUE(dhShared(own, p).empty());
  EXPECT_TRUE(dhShared(own, qcrypt::BigNum(0)).empty());
  KxKey peer;
  ASSERT_TRUE(makeDhKey(p, g, qcrypt::getDefaultRng(), peer));
  vector<unsigned char> a = dhShared(own, peer.y), b = dhShared(peer, own.y);
  ASSERT_FALSE(a.empty());
  // At most, not exactly, 256: leading zero bytes are dropped, so about one secret in 256 is
  // shorter.
  EXPECT_LE(a.size(), 256u);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size()));
  // The shared value goes without leading zero bytes, as the peers use it:
  // 2^8 mod p is 256, two bytes.
  KxKey small;
  // Set up by hand with a chosen private value x. Its own public value y is left out, since the
  // shared value needs only x, p and the peer's number.
  small.type = own.type;
  small.p = p;
  small.g = g;
  small.x = qcrypt::BigNum(8);
  vector<unsigned char> z = dhShared(small, qcrypt::BigNum(2));
  ASSERT_EQ(2u, z.size());
  EXPECT_EQ(1, z[0]);
  EXPECT_EQ(0, z[1]);
  // 5 generates the whole group of order 2q: it is no square, g^q = p - 1.
  EXPECT_TRUE(qcrypt::expByMod(g, (p - qcrypt::BigNum(1)) >> 1, p) == p - qcrypt::BigNum(1));
}

TEST(Kx, EcdhRefusesBadPoints) {
  KxKey a, b;
  ASSERT_TRUE(makeEcKey(3, qcrypt::getDefaultRng(), a));
  ASSERT_TRUE(makeEcKey(3, qcrypt::getDefaultRng(), b));
  vector<unsigned char> s1 = ecdhShared(a, b.q), s2 = ecdhShared(b, a.q);
  // Unlike the DH value, the ECDH secret keeps its leading zeros and always has the full 32 bytes
  // of the field.
  ASSERT_EQ(32u, s1.size());
  ASSERT_EQ(32u, s2.size());
  EXPECT_EQ(0, memcmp(s1.data(), s2.data(), 32));
  qcrypt::ECPoint off = b.q;
  // For a given x the curve holds just y and p - y, so moving y by one leaves it. A point off the
  // curve could belong to a weaker curve and give away bits of the private key.
  off.y = off.y + qcrypt::BigNum(1);
  EXPECT_TRUE(ecdhShared(a, off).empty());
  EXPECT_TRUE(ecdhShared(a, qcrypt::ECPoint(qcrypt::BigNum(0), qcrypt::BigNum(0))).empty());
  EXPECT_TRUE(ecdhShared(a, qcrypt::ECPoint()).empty());
}

std::unique_ptr<qcrypt::PrivateKey> loadKey(const char* name) {
  // Callers cast the result to the class that fits `name`, so they must check it for null first
  // and pass a name of the right key type.
  return qcrypt::readPrivateKey(string(qtls_test::readText(TestPki::get().key(name)).c_str()), string());
}

TEST_F(Handshake, RsaPremasterCountermeasure) {
  std::unique_ptr<qcrypt::PrivateKey> key = loadKey("rsa");
  ASSERT_TRUE(key);
  const qcrypt::RsaPrivateKey& rsa = static_cast<const qcrypt::RsaPrivateKey&>(*key);
  std::unique_ptr<qcrypt::PublicKey> pub = key->publicKey();
  const qcrypt::RsaPublicKey& rpub = static_cast<const qcrypt::RsaPublicKey&>(*pub);
  // The size of every RSA block and ciphertext below.
  size_t k = rsa.modulusBytes();
  unsigned char premaster[48];
  memset(premaster, 0x5a, sizeof premaster);
  // The first two bytes repeat the version from the ClientHello; decryption is given 0x0303 and
  // compares them.
  premaster[0] = 3;
  premaster[1] = 3;
  // A block as the client makes it gives the premaster back.
  vector<unsigned char> c = rsaEncryptPremaster(rpub, premaster, qcrypt::getDefaultRng());
  unsigned char out[48];
  // There is no status to check: `out` is filled in either case, so the caller can't leak by its
  // behaviour whether the padding was right.
  rsaDecryptPremaster(rsa, c.data(), c.size(), 0x0303, qcrypt::getDefaultRng(), out);
  EXPECT_EQ(0, memcmp(out, premaster, 48));
  // Blocks that are wrong in one way each give random bytes, never an error.
  auto encryptBlock = [&](const std::vector<uint8_t>& block) {
    // Plain RSA without padding, so the test can shape the block itself. toBytes(k) pads to the
    // full modulus length; a shorter ciphertext would be refused for its size instead.
    return qcrypt::expByMod(qcrypt::BigNum::fromBytes(block.data(), block.size()), rpub.exponent(), rpub.modulus())
        .toBytes(k);
  };
  // Positions count from the end, where the 48-byte premaster sits behind a zero byte.
  // 47_bytes_after_zero overwrites that zero and puts one a byte later. zero_in_padding ends the
  // padding after three bytes, b[2] to b[4], which is less than the eight PKCS #1 requires and
  // leaves far too long a message.
  struct Bad {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
  } bad[] = {
      {"wrong_version", [](std::vector<uint8_t>& b) { b[b.size() - 48] = 2; }},
      {"47_bytes_after_zero", [](std::vector<uint8_t>& b) { b[b.size() - 49] = 1, b[b.size() - 48] = 0; }},
      {"not_type_2", [](std::vector<uint8_t>& b) { b[1] = 1; }},
      {"zero_in_padding", [](std::vector<uint8_t>& b) { b[5] = 0; }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // The valid block is 0, 2, padding without zeros, 0 and the premaster. With a 256-byte modulus
    // the padding fills 2 to 206, the zero is at 207 and the premaster starts at 208.
    std::vector<uint8_t> block(k, 0xab);
    block[0] = 0;
    block[1] = 2;
    block[k - 49] = 0;
    memcpy(block.data() + k - 48, premaster, 48);
    b.edit(block);
    vector<unsigned char> bc = encryptBlock(block);
    unsigned char o1[48], o2[48];
    rsaDecryptPremaster(rsa, bc.data(), bc.size(), 0x0303, qcrypt::getDefaultRng(), o1);
    rsaDecryptPremaster(rsa, bc.data(), bc.size(), 0x0303, qcrypt::getDefaultRng(), o2);
    EXPECT_NE(0, memcmp(o1, premaster, 48));
    EXPECT_NE(0, memcmp(o1, o2, 48));
  }
  // A ciphertext of the wrong length is handled the same way.
  rsaDecryptPremaster(rsa, c.data(), c.size() - 1, 0x0303, qcrypt::getDefaultRng(), out);
  // `out` still held the right premaster from the first decryption, so this also shows that it was
  // overwritten.
  EXPECT_NE(0, memcmp(out, premaster, 48));
}

TEST_F(Handshake, RsaSignatureNeedsExactDigestInfo) {
  std::unique_ptr<qcrypt::PrivateKey> key = loadKey("rsa");
  ASSERT_TRUE(key);
  const qcrypt::RsaPrivateKey& rsa = static_cast<const qcrypt::RsaPrivateKey&>(*key);
  std::unique_ptr<qcrypt::PublicKey> pub = key->publicKey();
  const qcrypt::RsaPublicKey& rpub = static_cast<const qcrypt::RsaPublicKey&>(*pub);
  const char* msg = "signed parameters";
  vector<unsigned char> digest = qcrypt::calcDigest(qcrypt::HASH_SHA256, msg, strlen(msg));
  vector<unsigned char> good = rsa.signHashed(qcrypt::HASH_SHA256, digest);
  EXPECT_TRUE(rsaVerifyDigest(rpub, qcrypt::HASH_SHA256, digest, good.data(), good.size()));
  EXPECT_TRUE(verifySignature(rpub, qcrypt::HASH_SHA256, reinterpret_cast<const unsigned char*>(msg), strlen(msg),
                              good.data(), good.size()));
  // The same DigestInfo with bytes after it (shorter padding), signed with
  // the raw private operation: the digest inside still matches, but the
  // block is not the exact encoding.
  size_t k = rsa.modulusBytes();
  vector<unsigned char> di = qcrypt::encodeDigestInfo(qcrypt::HASH_SHA256, digest);
  std::vector<uint8_t> block(k, 0xff);
  block[0] = 0;
  block[1] = 1;
  size_t tail = 8;
  // Leaves room for the 8 extra bytes at the end. With a 256-byte modulus and the 51-byte SHA-256
  // DigestInfo, pos is 197, the zero is at 196 and the tail starts at 248. A verifier that only
  // looks for the DigestInfo after the padding would accept this.
  size_t pos = k - di.size() - tail;
  block[pos - 1] = 0;
  memcpy(block.data() + pos, di.data(), di.size());
  memset(block.data() + pos + di.size(), 0x11, tail);
  vector<unsigned char> forged = rsa.rawPrivate(block.data(), block.size());
  // The forged block has the proper length, so the verifier can't refuse it for its size.
  ASSERT_EQ(k, forged.size());
  EXPECT_FALSE(rsaVerifyDigest(rpub, qcrypt::HASH_SHA256, digest, forged.data(), forged.size()));
  // A signature for another digest choice is refused too.
  EXPECT_FALSE(rsaVerifyDigest(rpub, qcrypt::HASH_SHA1, qcrypt::calcDigest(qcrypt::HASH_SHA1, msg, strlen(msg)),
                               good.data(), good.size()));
}

TEST_F(Handshake, EcdsaAgreesWithTheLibrary) {
  for (const char* name : {"p256", "p384"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<qcrypt::PrivateKey> key = loadKey(name);
    ASSERT_TRUE(key);
    const qcrypt::EcPrivateKey& ec = static_cast<const qcrypt::EcPrivateKey&>(*key);
    std::unique_ptr<qcrypt::PublicKey> pub = key->publicKey();
    const char* msg = "client random, server random, params";
    vector<unsigned char> digest = qcrypt::calcDigest(qcrypt::HASH_SHA256, msg, strlen(msg));
    // Ours, checked by the library; the library's, checked by ours.
    vector<unsigned char> mine = ecdsaSignDigest(ec, digest, qcrypt::getDefaultRng());
    ASSERT_FALSE(mine.empty());
    EXPECT_TRUE(pub->verify(qcrypt::HASH_SHA256, msg, strlen(msg), mine.data(), mine.size()));
    vector<unsigned char> theirs = key->sign(qcrypt::HASH_SHA256, msg, strlen(msg));
    EXPECT_TRUE(ecdsaVerifyDigest(ec.curve(), ec.publicPoint(), digest, theirs.data(), theirs.size()));
    // SHA-384 and SHA-512 digests are cut to the order's length.
    vector<unsigned char> d512 = qcrypt::calcDigest(qcrypt::HASH_SHA512, msg, strlen(msg));
    // For p256 the leftmost 32 of the 64 digest bytes count, for p384 the leftmost 48. The library
    // verifies this only if both sides cut alike.
    vector<unsigned char> s512 = ecdsaSignDigest(ec, d512, qcrypt::getDefaultRng());
    EXPECT_TRUE(pub->verify(qcrypt::HASH_SHA512, msg, strlen(msg), s512.data(), s512.size()));
    // r or s of zero, or not below n, never verify.
    const qcrypt::BigNum& n = ec.params().n;
    // s is 1, which is in range, so r alone is at fault here and in the next case.
    vector<unsigned char> zero = qcrypt::encodeEcdsaSignature(qcrypt::BigNum(0), qcrypt::BigNum(1));
    EXPECT_FALSE(ecdsaVerifyDigest(ec.curve(), ec.publicPoint(), digest, zero.data(), zero.size()));
    // n is the first value past the allowed range of 1 to n - 1. Without the check it would act as
    // zero modulo n.
    vector<unsigned char> big = qcrypt::encodeEcdsaSignature(n, qcrypt::BigNum(1));
    EXPECT_FALSE(ecdsaVerifyDigest(ec.curve(), ec.publicPoint(), digest, big.data(), big.size()));
    // A broken random source gives no signature (and no endless loop).
    struct DeadRng : qcrypt::Rng {
      // Fails on each call, so a signer that simply retried until it got a usable nonce would
      // never return.
      bool fill(void*, size_t) override { return false; }
    } dead;
    EXPECT_TRUE(ecdsaSignDigest(ec, digest, dead).empty());
  }
}

// ---- codec faults

TEST(Codec, MalformedMessages) {
  qcrypt::CertificateList certs;
  EXPECT_TRUE(parseCertificateList(std::vector<uint8_t>{0, 0, 0}.data(), 3, certs));
  EXPECT_TRUE(certs.empty());
  const uint8_t shortTotal[] = {0, 0, 4, 0, 0, 1, 0x30};  // total one byte short of the body
  EXPECT_FALSE(parseCertificateList(shortTotal, sizeof shortTotal, certs));
  const uint8_t hvrBad[] = {0xfe, 0xff, 5, 1, 2};  // cookie length 5, 2 bytes present
  uint16_t v = 0;
  vector<unsigned char> cookie;
  EXPECT_FALSE(parseHelloVerifyRequest(hvrBad, sizeof hvrBad, v, cookie));
  // The same bytes as before with the length corrected to 2, which shows that the length was the
  // only fault.
  const uint8_t hvrOk[] = {0xfe, 0xff, 2, 1, 2};
  EXPECT_TRUE(parseHelloVerifyRequest(hvrOk, sizeof hvrOk, v, cookie));
  EXPECT_EQ(2u, cookie.size());

  ExtensionList exts;
  const uint8_t truncated[] = {0x00, 0x0a, 0x00, 0x06, 0x00, 0x02};  // length past the end
  EXPECT_FALSE(parseExtensions(truncated, sizeof truncated, exts));
  // The extension length is right, but the group list inside claims 3 bytes, and groups take two
  // each.
  const uint8_t oddGroups[] = {0x00, 0x0a, 0x00, 0x05, 0x00, 0x03, 0x00, 0x17, 0x00};
  EXPECT_FALSE(parseExtensions(oddGroups, sizeof oddGroups, exts));
  // The format list holds only 1; a list without 0, the uncompressed form, is refused.
  const uint8_t noUncompressed[] = {0x00, 0x0b, 0x00, 0x02, 0x01, 0x01};
  EXPECT_FALSE(parseExtensions(noUncompressed, sizeof noUncompressed, exts));
  const uint8_t mixed[] = {0x00, 0x00, 0x00, 0x01, 0x00,                   // server_name: skipped
                           0x00, 0x0b, 0x00, 0x03, 0x02, 0x01, 0x00,       // formats with 0
                           0xff, 0x01, 0x00, 0x01, 0x00};                  // empty renegotiation_info
  ASSERT_TRUE(parseExtensions(mixed, sizeof mixed, exts));
  // `exts` was used for three failed parses before, so a count of 2 also shows that nothing from
  // them is left in it.
  ASSERT_EQ(2u, exts.size());
  EXPECT_EQ(EXT_EC_POINT_FORMATS, exts[0]->type());
  EXPECT_EQ(EXT_RENEGOTIATION_INFO, exts[1]->type());

  // A ServerHello with one stray byte after the compression method.
  vector<unsigned char> sh = serverHello(0x0303, 0xC02F, {});
  // The length in the handshake header is not updated, which does no harm here: the parser gets
  // the body and its real size. One byte is too few for the length of an extension block.
  sh.push_back(0);
  ServerHello parsed;
  EXPECT_FALSE(parseServerHello(sh.data() + 4, sh.size() - 4, parsed));

  // ClientKeyExchange vectors.
  const unsigned char* val = nullptr;
  size_t len = 0;
  // The flag selects a 1-byte length (true) or a 2-byte one (false). Bad structure, such as a byte
  // left over, gives a decode error; a well-formed vector whose value can't be used, like this
  // lone 7 or an empty one, is an illegal parameter.
  const uint8_t oneByte2[] = {0, 1, 7};
  EXPECT_EQ(CKX_ILLEGAL_PARAMETER, parseClientKeyExchange(oneByte2, 3, false, val, len));
  const uint8_t trailing[] = {1, 7, 0};
  EXPECT_EQ(CKX_DECODE_ERROR, parseClientKeyExchange(trailing, 3, true, val, len));
  const uint8_t empty1[] = {0};
  EXPECT_EQ(CKX_ILLEGAL_PARAMETER, parseClientKeyExchange(empty1, 1, true, val, len));
}

}  // namespace
