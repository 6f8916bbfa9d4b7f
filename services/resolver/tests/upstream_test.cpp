// Upstream queries end to end: the query path in one network namespace,
// upstream servers (a scripted dnspython server, dnsmasq) in another one
// joined by a veth pair; clients are dig and raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "services/resolver/tests/peer_fixture.h"

namespace {

class UpstreamTest : public qtest::DnsPeerTest {};

// Replies that do not answer our question are ignored; failures stay
// failures; records off the question's path are not believed.
TEST_F(UpstreamTest, ScriptedUpstreamModes) {
  struct Case {
    const char* mode;
    const char* expect;
  } cases[] = {
      {"normal", "NOERROR 10.1.1.1"},
      {"spoof", "NOERROR 10.1.1.1"},     // wrong id and other name first, both ignored
      {"offpath", "NOERROR 10.1.1.1"},
      {"nora", "NOERROR 10.1.1.1"},      // logged and rotated, still used
      {"servfail", "SERVFAIL"},
      {"refused", "SERVFAIL"},
      {"silent", "SERVFAIL"},
      {"nxdomain", "NXDOMAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(startScripted(c.mode)) << "python3-dnspython missing or upstream did not start";
    startServer({netns::PeerNetns::kPeer4});
    EXPECT_EQ(ask(std::string("www.") + c.mode + ".ok.test"), c.expect);
    upstream_.stop();
    // What came with the first reply for other names was not stored: with
    // the upstream gone those names fail instead of answering 6.6.6.6.
    if (std::string(c.mode) == "offpath") {
      EXPECT_EQ(ask("victim.example"), "SERVFAIL");
    }
    if (std::string(c.mode) == "spoof") {
      EXPECT_EQ(ask("other.test"), "SERVFAIL");
    }
    stopServer();
  }
}

TEST_F(UpstreamTest, TruncatedUdpAnswerRetriedOverTcpAndCached) {
  ASSERT_TRUE(startScripted("tc")) << "python3-dnspython missing or upstream did not start";
  startServer({netns::PeerNetns::kPeer4});
  std::string a = ask("big.ok.test");
  EXPECT_EQ(a.substr(0, 8), "NOERROR ");
  EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 59);
  EXPECT_EQ(peerQueries("tcp big.ok.test"), 1u);
  // The TCP answer is in the cache: no further upstream query.
  std::string again = ask("big.ok.test");
  EXPECT_EQ(std::count(again.begin(), again.end(), ' '), 59);
  EXPECT_EQ(peerQueries("udp big.ok.test"), 1u);
  EXPECT_EQ(peerQueries("tcp big.ok.test"), 1u);
}

TEST_F(UpstreamTest, SilentServerRotatedBehindWorkingOne) {
  ASSERT_TRUE(startScripted("normal")) << "python3-dnspython missing or upstream did not start";
  // 10.53.0.9 is on the link but nobody answers there.
  startServer({"10.53.0.9", netns::PeerNetns::kPeer4}, 300, 3000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("one.ok.test"), "NOERROR 10.1.1.1");
  auto first = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(first, std::chrono::milliseconds(280));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("two.ok.test"), "NOERROR 10.1.1.1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));  // starts with the good one
}

TEST_F(UpstreamTest, DnsmasqForwardingOverIpv4AndIpv6AndCache) {
  std::string dnsmasq = netns::findProgram("dnsmasq");
  if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq missing (dnsmasq-base)";
  for (const char* addr : {netns::PeerNetns::kPeer4, netns::PeerNetns::kPeer6}) {
    SCOPED_TRACE(addr);
    upstream_ = peer_.run({dnsmasq, "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           std::string("--listen-address=") + addr, "--address=/real.test/10.7.7.7",
                           "--address=/real.test/fd07::7", "--local-ttl=300", "--pid-file=", "--user=root", "--log-queries",
                           "--log-facility=-"},
                          peerLog_);
    ASSERT_TRUE(waitUpstream(addr));
    startServer({addr});
    EXPECT_EQ(ask("host.real.test"), "NOERROR 10.7.7.7");
    EXPECT_EQ(ask("host.real.test", "AAAA"), "NOERROR fd07::7");
    upstream_.stop();
    // Answered from the cache with the upstream gone.
    EXPECT_EQ(ask("host.real.test"), "NOERROR 10.7.7.7");
    stopServer();
  }
}

// Settings field 5 (heap in use, KiB) as zcon prints it; -1 when absent.
long heapKiB(svc::Env& env) {
  std::istringstream lines(env.zcon({"14,2", "get"}));
  for (std::string l; std::getline(lines, l);) {
    std::istringstream w(l);
    std::string key;
    w >> key;
    if (key == "0x5") return std::stol(l.substr(l.rfind(' ') + 1));
  }
  return -1;
}

// Asks f0.flood.test .. f<n-1>.flood.test over UDP with up to 64 queries
// outstanding; returns how many got their address.
unsigned flood(unsigned n) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned sent = 0, answered = 0, outstanding = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < n && std::chrono::steady_clock::now() < deadline) {
    while (sent < n && outstanding < 64) {
      std::vector<unsigned char> q = {uint8_t(sent >> 8), uint8_t(sent), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      std::string label = "f" + std::to_string(sent);
      q.push_back(uint8_t(label.size()));
      q.insert(q.end(), label.begin(), label.end());
      for (const char* l : {"flood", "test"}) {
        q.push_back(uint8_t(strlen(l)));
        q.insert(q.end(), l, l + strlen(l));
      }
      q.insert(q.end(), {0, 0, 1, 0, 1});
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ++sent, ++outstanding;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;  // lost queries end the flood early
    unsigned char b[512];
    for (ssize_t got; (got = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0; --outstanding)
      if (got >= 12 && (b[3] & 0xf) == 0 && b[7] == 1) ++answered;
  }
  close(fd);
  return answered;
}

// A flood of distinct names fills the cache to its size and keeps it there:
// every query is answered and the newest names take the place of the oldest.
// The size is far below the process heap: memory the cache does not hold
// (the program's own, requests in flight) does not stop the caching.
TEST_F(UpstreamTest, FullCacheKeepsTheNewestNamesUnderAFlood) {
  std::string dnsmasq = netns::findProgram("dnsmasq");
  if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq missing (dnsmasq-base)";
  upstream_ = peer_.run({dnsmasq, "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                         std::string("--listen-address=") + netns::PeerNetns::kPeer4, "--address=/flood.test/10.8.8.8",
                         "--address=/ok.test/10.8.8.9",
                         "--local-ttl=3600", "--pid-file=", "--user=root"},
                        peerLog_);
  ASSERT_TRUE(waitUpstream(netns::PeerNetns::kPeer4));
  // A size far above the heap shows the heap itself (field 5 is capped at the
  // size).
  startServer({netns::PeerNetns::kPeer4}, 400, 3000, {{"14,2", "set", "u32:4=1048576"}});
  const long size = 128;
  ASSERT_GT(heapKiB(env_), 2 * size);
  int st = -1;
  env_.zcon({"14,2", "set", "u32:4=" + std::to_string(size)}, &st);
  ASSERT_EQ(st, 0);

  const unsigned n = 8000;
  EXPECT_EQ(flood(n), n);
  std::string count = env_.zcon({"14,1", "getcount"});
  size_t at = count.find("STD_COUNT u32 = ");
  ASSERT_NE(at, std::string::npos) << count;
  unsigned stored = unsigned(std::stoul(count.substr(at + 16)));
  EXPECT_GT(stored, 100u);
  EXPECT_LT(stored, n / 4) << "the cache kept filling past its size";
  upstream_.stop();
  EXPECT_EQ(ask("f" + std::to_string(n - 1) + ".flood.test"), "NOERROR 10.8.8.8");
  EXPECT_EQ(ask("f0.flood.test"), "SERVFAIL");
}

// An upstream that knows the name but has no record of the asked type
// (NOERROR, empty answer) gives a bus resolve errno 3; the type it has
// resolves.
TEST_F(UpstreamTest, NameWithoutTheAskedTypeIsErrno3OverTheBus) {
  std::string dnsmasq = netns::findProgram("dnsmasq");
  if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq missing (dnsmasq-base)";
  upstream_ = peer_.run({dnsmasq, "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                         std::string("--listen-address=") + netns::PeerNetns::kPeer4,
                         "--host-record=host.six.test,fd00::6", "--local=/six.test/", "--address=/ok.test/10.8.8.9", "--local-ttl=300", "--pid-file=", "--user=root"},
                        peerLog_);
  ASSERT_TRUE(waitUpstream(netns::PeerNetns::kPeer4));
  startServer({netns::PeerNetns::kPeer4});
  int st = 0;
  std::string got = env_.zcon({"14", "3", "str:3=host.six.test"}, &st);
  EXPECT_NE(st, 0) << got;
  EXPECT_NE(got.find("SYS_ERRNO u32 = 0x3"), std::string::npos) << got;
  EXPECT_NE(got.find("SYS_ERRSTR str = \"dns name exists, but no appropriate record\""), std::string::npos) << got;
  got = env_.zcon({"14", "6", "str:3=host.six.test"}, &st);
  EXPECT_EQ(st, 0) << got;
  EXPECT_NE(got.find("fd00::6"), std::string::npos) << got;
}

}  // namespace
