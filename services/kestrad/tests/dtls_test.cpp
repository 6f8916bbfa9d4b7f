// DTLS transport: flights cut into datagrams, reassembly, replay windows and
// retransmission on a connection whose handshake is a recorder; and DTLS end
// to end through the relay and a UDP proxy that drops and reorders
// datagrams, against openssl's DTLS client and server.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include "platform/qmsg/util.h"
#include "services/kestrad/dtls.h"
#include "services/kestrad/tests/kestrad_env.h"

namespace {

using qtls::TlsConfig;
using qtls::TlsConnection;

// Stands in for a client connection without running a handshake. Each datagram the transport sends
// lands in datagrams, and each message it has put together lands in messages, so a test can drive
// one side and inspect the other. Returning true from processHandshake lets the transport move on
// to the next message.
class Recorder : public TlsConnection {
 public:
  // The sink captures this while the base is being built, before datagrams exists, so nothing may
  // be sent until the constructor has finished.
  explicit Recorder(std::shared_ptr<const TlsConfig> c)
      : TlsConnection(CLIENT, c, [this](const uint8_t* p, size_t n) { datagrams.push_back(std::string((const char*)p, n)); },
                      [](const uint8_t*, size_t) {}) {
    dtls = qtls::newDtlsTransport(*this, &mOutputCallback);
  }
  bool processHandshake(const uint8_t* msg, size_t n) override {
    messages.push_back(std::string((const char*)msg, n));
    return true;
  }
  void processChangeCipherSpec() override {}
  qtls::DtlsFlightTransport& t() { return qtls::dtlsOf(*this); }
  std::vector<std::string> datagrams, messages;
};

std::shared_ptr<const TlsConfig> dtlsConfig() {
  std::shared_ptr<TlsConfig> c(new TlsConfig);
  // DTLS versions count down on the wire: 1.0 is 0xfeff and 1.2 is 0xfefd, so a plain numeric
  // comparison of the two runs backwards.
  c->minVersion = qtls::VERSION_DTLS10;
  c->maxVersion = qtls::VERSION_DTLS12;
  return c;
}

// A handshake fragment: 12-byte header and the bytes.
std::string fragment(uint8_t type, uint32_t total, uint16_t seq, uint32_t off, const std::string& bytes) {
  // The fragment length follows the bytes given, while total, seq and off are taken as they come,
  // so callers can build fragments that contradict themselves.
  uint32_t len = uint32_t(bytes.size());
  // Big-endian layout: type (1 byte), total length (3), message sequence (2), fragment offset (3),
  // fragment length (3). A total of 3000 becomes 00 0b b8.
  char h[12] = {char(type),     char(total >> 16), char(total >> 8), char(total),    char(seq >> 8), char(seq),
                char(off >> 16), char(off >> 8),   char(off),        char(len >> 16), char(len >> 8), char(len)};
  // The explicit length of 12 matters because the header contains zero bytes, which would end a C
  // string early.
  return std::string(h, 12) + bytes;
}

// The casts to uint8_t keep bytes above 0x7f from being sign-extended where char is signed: 00 04
// b7 must read as 1207. The caller makes sure that at + 2 lies within the string.
uint32_t be24(const std::string& s, size_t at) {
  return (uint8_t(s[at]) << 16) | (uint8_t(s[at + 1]) << 8) | uint8_t(s[at + 2]);
}

TEST(DtlsTransport, FlightIsCutIntoDatagramsOfTheBudget) {
  Recorder c(dtlsConfig());
  std::string body = kt::randomBytes(3000);
  std::string msg = fragment(11, 3000, 0, 0, body);
  c.dtls->queueFlightRecord(22, (const uint8_t*)msg.data(), msg.size(), 0xfefd);
  c.dtls->sendFlight();
  ASSERT_EQ(3u, c.datagrams.size());
  // A full datagram is 13 + 12 + 1207 = 1232 bytes. Two full pieces cover 2414 bytes of the body,
  // which leaves 586 for the last.
  const uint32_t lens[] = {1207, 1207, 586}, offs[] = {0, 1207, 2414};
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    const std::string& d = c.datagrams[i];
    ASSERT_EQ(13u + 12u + lens[i], d.size());
    EXPECT_EQ(22, d[0]);
    // Record header: type at 0, version at 1, epoch at 3, sequence number at 5 to 10, length at
    // 11. The handshake header starts at 13, with its fragment offset at 6 and its fragment length
    // at 9 within it.
    EXPECT_EQ(0, d[3]);   // epoch 0
    EXPECT_EQ(i, d[10]);  // a new sequence number each
    EXPECT_EQ(offs[i], be24(d, 13 + 6));
    EXPECT_EQ(lens[i], be24(d, 13 + 9));
    joined += d.substr(25);
  }
  EXPECT_TRUE(joined == body);
  // With no answer the flight goes again after 1 s, then 2 s, 4 s, ... 60 s.
  EXPECT_EQ(200u, c.t().retransmitInterval());
  // The interval is in hundredths of a second and doubles on sending, so after the first flight it
  // already reads 200, the wait that follows the current one.
  uint32_t d = c.retransmitDeadline();
  EXPECT_NE(0u, d);
  c.onRetransmitTimer();  // not yet due
  EXPECT_EQ(3u, c.datagrams.size());
  // From 200 the sends give 400, 800, 1600, 3200 and then the cap of 6000 instead of 6400; the
  // other five show that it stays there.
  for (int i = 0; i < 10; ++i) c.dtls->sendFlight();
  EXPECT_EQ(6000u, c.t().retransmitInterval());
}

TEST(DtlsTransport, ReassemblyTakesOverlapsInAnyOrderAndDropsFaults) {
  Recorder c(dtlsConfig());
  std::string body = kt::randomBytes(300);
  // Hands over bare handshake fragments, with no 13-byte record header in front.
  auto feed = [&](const std::string& f) { c.dtls->handshakeRecord((const uint8_t*)f.data(), f.size()); };
  // Faults are dropped: beyond the total, shorter than announced, too far ahead.
  feed(fragment(2, 300, 0, 250, body.substr(0, 100)));
  // Announces 100 bytes but carries only 38 after the 12-byte header.
  feed(fragment(2, 300, 0, 0, body.substr(0, 100)).substr(0, 50));
  feed(fragment(2, 300, 4, 0, body));
  EXPECT_EQ(0u, c.t().fragmentCount());
  // Message 1 arrives before message 0; overlapping pieces out of order.
  feed(fragment(14, 0, 1, 0, ""));
  feed(fragment(2, 300, 0, 200, body.substr(200)));
  feed(fragment(2, 300, 0, 50, body.substr(50, 200)));
  // The same message with another total length is refused.
  feed(fragment(2, 999, 0, 0, body.substr(0, 60)));
  // Message 1 is complete from its header alone but has to wait for message 0. Bytes 50 to 300 of
  // message 0 are in by now, so if the refused fragment's 60 bytes had counted, both messages
  // would have been delivered here.
  EXPECT_TRUE(c.messages.empty());
  feed(fragment(2, 300, 0, 0, body.substr(0, 60)));
  ASSERT_EQ(2u, c.messages.size());
  // A message is delivered with a header rewritten as if it had come in one piece: offset 0 and
  // fragment length equal to the total.
  EXPECT_TRUE(c.messages[0] == fragment(2, 300, 0, 0, body));
  EXPECT_TRUE(c.messages[1] == fragment(14, 0, 1, 0, ""));
  EXPECT_EQ(2, c.t().expectedMessageSeq());
  EXPECT_EQ(0u, c.t().fragmentCount());
}

TEST(DtlsTransport, MessagesBeyondTheAllowanceDrawOnTheSharedPool) {
  // Copied because dtlsConfig() returns a const config. Both connections must share this one
  // object to draw on the same pool.
  std::shared_ptr<TlsConfig> conf(new TlsConfig(*dtlsConfig()));
  conf->handshakePool = std::make_shared<qtls::HandshakePool>(64 * 1024);
  qtls::HandshakePool& pool = *conf->handshakePool;
  auto feed = [](Recorder& c, const std::string& f) { c.dtls->handshakeRecord((const uint8_t*)f.data(), f.size()); };
  std::string body = kt::randomBytes(40000);
  Recorder a(conf), b(conf);
  // A message within the allowance takes nothing from the pool.
  feed(a, fragment(2, 16000, 0, 0, body.substr(0, 1000)));
  EXPECT_EQ(0u, pool.used());
  feed(a, fragment(2, 16000, 0, 1000, body.substr(1000, 15000)));
  ASSERT_EQ(1u, a.messages.size());
  // Its whole room is accounted for on the first fragment.
  feed(a, fragment(11, 40000, 1, 0, body.substr(0, 1000)));
  EXPECT_EQ(12 + 40000 - size_t(qtls::HANDSHAKE_ALLOWANCE), pool.used());
  // One that the rest of the pool cannot hold ends its connection.
  feed(b, fragment(11, 60000, 0, 0, body.substr(0, 1000)));
  // The first connection holds 40012 bytes less the allowance and this one wants 60012 less the
  // allowance. Together they exceed 65536 only while the allowance is below 17244, so raising it
  // that far means choosing new sizes here.
  EXPECT_TRUE(b.closed);
  EXPECT_EQ("too many handshake bytes buffered", std::string(b.errorString().c_str()));
  ASSERT_EQ(1u, b.datagrams.size());
  // A fatal alert (2) with description 80, internal_error, after the record header.
  EXPECT_EQ(std::string("\x02\x50", 2), b.datagrams[0].substr(13));
  // Completed or gone, a message gives its bytes back.
  feed(a, fragment(11, 40000, 1, 1000, body.substr(1000)));
  ASSERT_EQ(2u, a.messages.size());
  EXPECT_EQ(0u, pool.used());
  {
    // The inner scope destroys the connection with its message unfinished, which must return the
    // bytes as well.
    Recorder c(conf);
    feed(c, fragment(11, 40000, 0, 0, body.substr(0, 1000)));
    EXPECT_NE(0u, pool.used());
  }
  EXPECT_EQ(0u, pool.used());
}

TEST(DtlsTransport, NothingIsBufferedAheadOnceEstablished) {
  Recorder c(dtlsConfig());
  // Message 1 is ahead of the expected message 0. Before establishment such a fragment is kept;
  // now it is dropped without closing the connection.
  c.established = true;
  std::string f = fragment(11, 40000, 1, 0, kt::randomBytes(1000));
  c.dtls->handshakeRecord((const uint8_t*)f.data(), f.size());
  EXPECT_EQ(0u, c.t().fragmentCount());
  EXPECT_FALSE(c.closed);
}

TEST(DtlsTransport, RepeatedPeerFlightResendsOursAndHalvesTheInterval) {
  Recorder c(dtlsConfig());
  // The peer's message has to be taken in before our flight goes out, so that its repeat below
  // counts as already handled and sets off a resend instead of a second delivery.
  std::string f = fragment(2, 4, 0, 0, "abcd");
  c.dtls->handshakeRecord((const uint8_t*)f.data(), f.size());
  std::string mine = fragment(16, 3, 0, 0, "xyz");
  c.dtls->queueFlightRecord(22, (const uint8_t*)mine.data(), mine.size(), 0xfefd);
  c.dtls->sendFlight();
  EXPECT_EQ(1u, c.datagrams.size());
  EXPECT_EQ(200u, c.t().retransmitInterval());
  c.dtls->handshakeRecord((const uint8_t*)f.data(), f.size());  // the peer lost ours
  EXPECT_EQ(2u, c.datagrams.size());
  EXPECT_EQ(200u, c.t().retransmitInterval());  // halved to 100, doubled on sending
  EXPECT_EQ(1u, c.messages.size());
}

// The window spans 64 numbers ending at the highest seen. After 70 it reaches down to 7, so 7
// passes and 6 does not; after 200 it reaches down to 137, so 136 is too old. Numbers inside it
// pass once, in any order.
TEST(DtlsTransport, ReplayWindow) {
  Recorder c(dtlsConfig());
  struct Step {
    uint64_t seq;
    bool accepted;
  } steps[] = {{70, true}, {5, false}, {40, true}, {40, false}, {7, true}, {6, false},
               {71, true}, {200, true}, {137, true}, {136, false}, {199, true}, {200, false}};
  for (const Step& s : steps) {
    bool ok = c.dtls->checkReplay(1, s.seq);
    EXPECT_EQ(s.accepted, ok) << s.seq;
    if (ok) c.dtls->markSeen(1, s.seq);
  }
  // Epoch 0 has its own window.
  EXPECT_TRUE(c.dtls->checkReplay(0, 5));
}

TEST(DtlsTransport, CookieBindsRandomAndAddress) {
  uint8_t random[32] = {1, 2, 3};
  // Address a keeps its default value and b becomes ::1, so the two checks below differ in the
  // address alone.
  IPAddr6 a, b;
  ASSERT_TRUE(b.fromStr("::1", 3));
  uint8_t ck[qtls::DTLS_COOKIE_SIZE];
  qtls::dtlsCookie(random, a, ck);
  vector<unsigned char> cookie(ck, ck + sizeof ck);
  EXPECT_TRUE(qtls::dtlsCookieValid(cookie, random, a));
  EXPECT_FALSE(qtls::dtlsCookieValid(cookie, random, b));
  random[0] ^= 1;
  EXPECT_FALSE(qtls::dtlsCookieValid(cookie, random, a));
  EXPECT_FALSE(qtls::dtlsCookieValid(vector<unsigned char>(), random, a));
}

// ---------------------------------------------------------------------------
// End to end

class DtlsRelay : public kt::ServiceTest {};

// Returns a loopback socket owned by the caller, or -1 if connect or bind fails. Binding to port 0
// lets the kernel pick a free port, which localPort() then reads back.
int udpSocket(int port, bool connectTo) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connectTo ? connect(fd, (sockaddr*)&a, sizeof a) : bind(fd, (sockaddr*)&a, sizeof a)) {
    close(fd);
    return -1;
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  return ntohs(a.sin_port);
}

int freeUdpPort() {
  int fd = udpSocket(0, false);
  int p = localPort(fd);
  // Closed again so that the server started next can bind the same number.
  close(fd);
  return p;
}

TEST_F(DtlsRelay, ClientThroughALossyProxyToOpensslServer) {
  int serverPort = freeUdpPort();
  kt::Proc server, proxy;
  ASSERT_TRUE(server.start({"openssl", "s_server", "-dtls1_2", "-accept", std::to_string(serverPort), "-cert",
                            certs().path("srv.pem"), "-key", certs().path("srv.key")}));
  usleep(300000);
  ASSERT_TRUE(proxy.start({"python3", kt::srcDir() + "/udp_lossy_proxy.py", std::to_string(serverPort), "7"}));
  std::string line = proxy.waitLine("port ");
  ASSERT_FALSE(line.empty());
  // Skips the five characters of "port ". The socket is connected to the proxy, so the relay can
  // send on it without knowing an address.
  int fd = udpSocket(atoi(line.c_str() + 5), true);
  zl::message m;
  m.set(SYS_FD, uint32_t(fd));
  m.set(zl::bool_id(8), true);
  m.set(zl::u32_id(9), 2u);
  m.set(zl::string_id(7), "localhost");
  m.set(zl::bool_id(11), true);
  zl::message r = env.call(m, 1, 25000);
  // Closes the test's own descriptor, which must stay open until the call has returned. The reply
  // carries a different one for the plaintext side, which the test closes at the end.
  close(fd);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(string("TLSv1.2"), r.get(zl::string_id(23)));
  int plain = int(r.get(SYS_FD));
  // Datagrams may still be lost: send until the server has printed one.
  bool seen = false;
  // DTLS retransmits handshake flights but not application data, so one lost datagram would
  // otherwise fail the test.
  for (int i = 0; i < 20 && !seen; ++i) {
    std::string msg = "hello over dtls " + std::to_string(i) + "\n";
    ASSERT_EQ(ssize_t(msg.size()), write(plain, msg.data(), msg.size()));
    seen = !server.waitLine("hello over dtls", 500).empty();
  }
  std::string log = kt::readText(env.root + "/kestrad.log");
  EXPECT_TRUE(seen) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  close(plain);
}

TEST_F(DtlsRelay, ServerAnswersWithACookieThroughALossyProxy) {
  // Bound but not connected, since the proxy's sending address is unknown until its first datagram
  // arrives.
  int fd = udpSocket(0, false);
  int port = localPort(fd);
  kt::Proc proxy, client;
  ASSERT_TRUE(proxy.start({"python3", kt::srcDir() + "/udp_lossy_proxy.py", std::to_string(port), "3"}));
  std::string line = proxy.waitLine("port ");
  ASSERT_FALSE(line.empty());
  ASSERT_TRUE(client.start({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + line.substr(5), "-CAfile",
                            certs().path("ca.pem"), "-verify_return_error", "-quiet"}));
  // The first datagram tells where the proxy sends from; the socket is
  // connected to it and handed over with the datagram still queued.
  pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  sockaddr_in from = {};
  socklen_t len = sizeof from;
  char peek[1];
  // MSG_PEEK leaves the ClientHello queued for the relay. One byte of buffer is enough because
  // only the sender's address is wanted.
  ASSERT_GE(recvfrom(fd, peek, 1, MSG_PEEK, (sockaddr*)&from, &len), 0);
  ASSERT_EQ(0, connect(fd, (sockaddr*)&from, len));
  zl::message m;
  m.set(SYS_FD, uint32_t(fd));
  m.set(zl::bool_id(1), true);
  m.set(zl::bool_id(8), true);
  m.set(zl::u32_id(2), uint32_t(kt::SRV_CERT));
  zl::message r = env.call(m, 1, 25000);
  close(fd);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  int plain = int(r.get(SYS_FD));
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    std::string msg = "hello from the relay " + std::to_string(i) + "\n";
    ASSERT_EQ(ssize_t(msg.size()), write(plain, msg.data(), msg.size()));
    seen = !client.waitLine("hello from the relay", 500).empty();
  }
  EXPECT_TRUE(seen);
  // The client answered a HelloVerifyRequest: its second ClientHello
  // carries message_seq 1.
  std::string log = kt::readText(env.root + "/kestrad.log");
  // Both checks match the wording of kestrad.log, so rewording those log lines breaks this test
  // even when the cookie exchange works.
  EXPECT_NE(std::string::npos, log.find("CLIENT_HELLO, total-len: ")) << "no ClientHello in the log";
  EXPECT_NE(std::string::npos, log.find("msgseq: 1,")) << "no second ClientHello";
  close(plain);
}

}  // namespace
