// The DNS server sockets end to end: real clients (dig, kdig and raw
// sockets) against the query path in a network namespace of its own.
#include <gtest/gtest.h>

#include "services/resolver/tests/query_server.h"

namespace {

// Tests call start() themselves, so they can add addresses or change options before the server is
// forked. The child inherits the namespace entered in SetUp(), and its stdout becomes the log
// file, which is kept when a test fails.
class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    if (!netns::enterOwnNetns()) GTEST_SKIP() << "cannot make a network namespace";
    // The process id keeps the logs of test programs running at the same time apart.
    logPath_ = std::string(OMB_BUILD_DIR) + "/resolver_sockets_test." + std::to_string(getpid()) + ".log";
  }
  void TearDown() override { if (!HasFailure()) unlink(logPath_.c_str()); }

  void start(qtest::ServerOptions o = qtest::ServerOptions()) {
    o.staticRecords.push_back(qtest::aRecord("host.test", "10.9.8.7"));
    for (int i = 0; i < 60; ++i)
      o.staticRecords.push_back(qtest::aRecord("many.test", ("10.0.1." + std::to_string(i + 1)).c_str()));
    o.logPath = logPath_;
    server_ = qtest::startServer(o);
    ASSERT_TRUE(qtest::waitForPort("127.0.0.1", AF_INET));
  }
  std::string log() { return qtest::readFile(logPath_); }
  // The server writes its log at the end of each loop pass: wait a little.
  bool logHas(const char* text) {
    // 40 tries 50 ms apart give the text about two seconds to appear.
    for (int i = 0; i < 40; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string logPath_;
  netns::Process server_;
};

TEST_F(SocketsTest, DigAndKdigOverUdpAndTcpBothFamilies) {
  start();
  std::string dig = netns::findProgram("dig"), kdig = netns::findProgram("kdig");
  if (dig.empty() || kdig.empty()) GTEST_SKIP() << "dig/kdig missing (bind9-dnsutils, knot-dnsutils)";
  struct Case {
    std::string tool, server, proto;
  } cases[] = {
      {dig, "127.0.0.1", "+notcp"}, {dig, "127.0.0.1", "+tcp"}, {dig, "::1", "+notcp"}, {dig, "::1", "+tcp"},
      {kdig, "127.0.0.1", "+notcp"}, {kdig, "::1", "+tcp"},
  };
  for (const Case& c : cases) {
    // The tools count differently: `+tries=1` is one attempt in total, `+retry=0` is none after
    // the first. Both stop a lost reply from being hidden by a second query.
    std::string opts = c.tool == dig ? " +time=2 +tries=1" : " +timeout=2 +retry=0";
    // The record is stored as host.test, so the capitals also check that names match in any case.
    // With stderr merged in, a warning from the tool breaks the exact comparison.
    std::string out = qtest::run(c.tool + " @" + c.server + " " + c.proto + opts + " +short HOST.test A 2>&1");
    EXPECT_EQ(out, "10.9.8.7\n") << c.tool << " " << c.server << " " << c.proto;
  }
}

// The reply leaves from the address the query was sent to, also for IPv6
// (whose packet info needs more control-buffer room than IPv4's).
TEST_F(SocketsTest, ReplyComesFromQueriedAddress) {
  ASSERT_TRUE(netns::runWait({netns::findProgram("ip"), "addr", "add", "fd00:53::5/128", "dev", "lo"}));
  ASSERT_TRUE(netns::runWait({netns::findProgram("ip"), "addr", "add", "127.0.0.5/8", "dev", "lo"}));
  start();
  for (const char* host : {"fd00:53::5", "127.0.0.5"}) {
    std::vector<unsigned char> reply;
    ASSERT_TRUE(qtest::udpExchange(host, qtest::query("host.test", 1), reply)) << host;
    DnsMessage m;
    ASSERT_TRUE(parseMessage(reply.data(), unsigned(reply.size()), m));
    EXPECT_EQ(m.answer.size(), 1u);
  }
}

TEST_F(SocketsTest, ErrorRepliesAndDroppedPackets) {
  start();
  struct Case {
    std::vector<unsigned char> packet;
    int rcode;  // -1: no reply at all
  } cases[4];
  cases[0] = {qtest::query("host.test", 1), 0};
  cases[1].packet = qtest::query("host.test", 1);
  // Byte 2 of the header holds QR, the four opcode bits, AA, TC and RD. With RD set it goes from
  // 0x01 to 0x09; the expected rcode 4 means "not implemented".
  cases[1].packet[2] |= 1 << 3;  // opcode 1
  cases[1].rcode = 4;
  cases[2] = {qtest::query("version.bind", 16, 0x2222, 3), 4};  // class CH
  cases[3].packet = qtest::query("host.test", 1);
  // Byte 5 is the low byte of the question count, so the count drops from 1 to 0 while the
  // question's bytes stay.
  cases[3].packet[5] = 0;  // no question, trailing bytes: format error
  cases[3].rcode = 1;
  for (const Case& c : cases) {
    std::vector<unsigned char> reply;
    ASSERT_TRUE(qtest::udpExchange("127.0.0.1", c.packet, reply));
    ASSERT_GE(reply.size(), 12u);
    // The rcode is the low four bits of byte 3. The id in bytes 0 and 1 must come back unchanged,
    // and the top bit of byte 2 marks a response.
    EXPECT_EQ(reply[3] & 0xf, c.rcode);
    EXPECT_EQ(reply[0], c.packet[0]);
    EXPECT_EQ(reply[1], c.packet[1]);
    EXPECT_TRUE(reply[2] & 0x80);
  }
  // Responses (QR set), even malformed ones, and runts get nothing back.
  std::vector<unsigned char> resp = qtest::query("host.test", 1);
  resp[2] |= 0x80;
  std::vector<unsigned char> badResp = resp;
  badResp.push_back(0xff);
  // One byte short of the 12-byte DNS header.
  std::vector<unsigned char> runt(11, 0);
  for (const auto& p : {resp, badResp, runt}) {
    std::vector<unsigned char> reply;
    EXPECT_FALSE(qtest::udpExchange("127.0.0.1", p, reply, 300));
  }
  // Silence alone could also mean a lost packet; the log shows that the runt arrived and was
  // refused for its size.
  EXPECT_TRUE(logHas("too small dns message"));
}

TEST_F(SocketsTest, LargeUdpReplyIsCutWithTcAndTcpCarriesAll) {
  qtest::ServerOptions o;
  o.maxUdp = 512;
  start(o);
  std::vector<unsigned char> reply;
  ASSERT_TRUE(qtest::udpExchange("127.0.0.1", qtest::query("many.test", 1), reply));
  EXPECT_LE(reply.size(), 512u);
  DnsMessage m;
  ASSERT_TRUE(parseMessage(reply.data(), unsigned(reply.size()), m));
  EXPECT_TRUE(m.tc());
  EXPECT_GT(m.answer.size(), 0u);
  EXPECT_LT(m.answer.size(), 60u);
  std::string dig = netns::findProgram("dig");
  if (dig.empty()) GTEST_SKIP() << "dig missing";
  std::string out = qtest::run(dig + " @127.0.0.1 +tcp +time=2 +tries=1 +short many.test A | wc -l");
  EXPECT_EQ(out, "60\n");
}

// Returns a socket the caller must close, or -1. The kernel completes the handshake from the
// listen queue, so success does not yet mean that the server accepted the session.
int tcpConnect() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// DNS over TCP puts a two-byte length, high byte first, before each message. The 27-byte query for
// host.test becomes 29 bytes starting with 0x00 0x1b.
std::vector<unsigned char> framed(const std::vector<unsigned char>& q) {
  std::vector<unsigned char> f(q.size() + 2);
  f[0] = uint8_t(q.size() >> 8);
  f[1] = uint8_t(q.size());
  memcpy(f.data() + 2, q.data(), q.size());
  return f;
}

// Reads framed replies until `count` arrived or the time is up.
std::vector<DnsMessage> readReplies(int fd, size_t count, int timeoutMs = 2000) {
  // Bytes of an incomplete reply wait here for the next recv(), but are lost when the function
  // returns. A caller can therefore get fewer replies than it asked for, and also more if one
  // chunk completes several.
  std::vector<unsigned char> buf;
  std::vector<DnsMessage> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    unsigned char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    // The loop takes out every complete message, since one chunk may hold several or end inside
    // one. A message that does not parse is removed as well but not returned.
    while (buf.size() >= 2 && buf.size() >= size_t(buf[0] << 8 | buf[1]) + 2) {
      unsigned len = unsigned(buf[0] << 8 | buf[1]);
      DnsMessage m;
      if (parseMessage(buf.data() + 2, len, m)) out.push_back(m);
      buf.erase(buf.begin(), buf.begin() + 2 + len);
    }
  }
  return out;
}

TEST_F(SocketsTest, TcpFramingTwoInOneSegmentAndSplitMessage) {
  start();
  int fd = tcpConnect();
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> both = framed(qtest::query("host.test", 1, 0x0101));
  std::vector<unsigned char> second = framed(qtest::query("many.test", 1, 0x0202));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(send(fd, both.data(), both.size(), 0), ssize_t(both.size()));
  std::vector<DnsMessage> r = readReplies(fd, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id(), 0x0101);
  EXPECT_EQ(r[1].id(), 0x0202);
  EXPECT_EQ(r[1].answer.size(), 60u);  // a reply bigger than one UDP limit, written in full
  std::vector<unsigned char> split = framed(qtest::query("host.test", 1, 0x0303));
  // Seven bytes are the length prefix and the first five bytes of the header, so the server has to
  // keep them until the rest arrives.
  ASSERT_EQ(send(fd, split.data(), 7, 0), 7);
  EXPECT_TRUE(readReplies(fd, 1, 300).empty());
  ASSERT_EQ(send(fd, split.data() + 7, split.size() - 7, 0), ssize_t(split.size() - 7));
  r = readReplies(fd, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id(), 0x0303);
  close(fd);
}

TEST_F(SocketsTest, TcpSessionLimit) {
  qtest::ServerOptions o;
  o.maxTcpSessions = 3;
  start(o);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(tcpConnect());
    ASSERT_GE(fds.back(), 0);
    std::vector<unsigned char> q = framed(qtest::query("host.test", 1, uint16_t(i + 1)));
    send(fds.back(), q.data(), q.size(), 0);
    // Waiting for the reply makes sure this session is open on the server before the next one
    // connects.
    ASSERT_EQ(readReplies(fds.back(), 1).size(), 1u);  // accepted and served
  }
  int extra = tcpConnect();
  ASSERT_GE(extra, 0);
  std::vector<unsigned char> q = framed(qtest::query("host.test", 1, 9));
  // The server may already have closed this connection; without MSG_NOSIGNAL the write could then
  // kill the test with SIGPIPE.
  send(extra, q.data(), q.size(), MSG_NOSIGNAL);
  // A closed connection and 500 ms of silence both give an empty result, so the log check below
  // tells that the limit was the cause.
  EXPECT_TRUE(readReplies(extra, 1, 500).empty());
  EXPECT_TRUE(logHas("tcp session limit reached"));
  close(extra);
  for (int fd : fds) close(fd);
}

// A reader that does not read: the replies pile up in the session and are
// all delivered once it reads, none cut.
TEST_F(SocketsTest, TcpRepliesWrittenCompletelyToSlowReader) {
  start();
  int fd = tcpConnect();
  ASSERT_GE(fd, 0);
  int small = 4096;
  // The replies need over 57 KB (60 times at least 960 bytes), far more than this receive buffer
  // takes while nothing is read.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::vector<unsigned char> all;
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    std::vector<unsigned char> f = framed(qtest::query("many.test", 1, uint16_t(0x100 + i)));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_EQ(send(fd, all.data(), all.size(), 0), ssize_t(all.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<DnsMessage> r = readReplies(fd, n, 5000);
  ASSERT_EQ(r.size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    // Ids run from 0x100 to 0x13b, so a reply that is missing, repeated or out of order shows up
    // here.
    EXPECT_EQ(r[i].id(), 0x100 + i);
    EXPECT_EQ(r[i].answer.size(), 60u);
  }
  close(fd);
}

}  // namespace
