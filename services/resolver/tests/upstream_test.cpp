// Upstream queries end to end: the query path in one network namespace,
// upstream servers (a scripted dnspython server, dnsmasq) in another one
// joined by a veth pair; clients are dig and raw sockets.
#include <gtest/gtest.h>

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

}  // namespace
