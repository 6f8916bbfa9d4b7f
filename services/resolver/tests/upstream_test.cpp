// Upstream queries end to end: the query path in one network namespace,
// upstream servers (a scripted dnspython server, dnsmasq) in another one
// joined by a veth pair; clients are dig and raw sockets.
#include <gtest/gtest.h>

#include "services/resolver/tests/query_server.h"

namespace {

const char* kPython = "/usr/bin/python3";

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    dig_ = netns::findProgram("dig");
    if (dig_.empty()) GTEST_SKIP() << "dig missing (bind9-dnsutils)";
    if (!netns::enterOwnNetns()) GTEST_SKIP() << "cannot make a network namespace";
    if (!peer_.start()) GTEST_SKIP() << "cannot make the peer namespace (iproute2, veth)";
    std::string base = std::string(OMB_BUILD_DIR) + "/resolver_upstream_test." + std::to_string(getpid());
    logPath_ = base + ".log";
    peerLog_ = base + ".peer.log";
  }
  void TearDown() override {
    server_.stop();
    upstream_.stop();
    if (!HasFailure()) {
      unlink(logPath_.c_str());
      unlink(peerLog_.c_str());
    }
  }

  bool startScripted(const char* mode, const char* addr = netns::PeerNetns::kPeer4) {
    if (access(kPython, X_OK) != 0 || system("/usr/bin/python3 -c 'import dns.message' 2>/dev/null") != 0)
      return false;
    std::string script = std::string(OMB_SOURCE_DIR) + "/services/resolver/tests/peers/scripted_upstream.py";
    upstream_ = peer_.run({kPython, script, addr, mode}, peerLog_);
    return waitUpstream(addr);
  }
  bool waitUpstream(const char* addr) {
    for (int i = 0; i < 60; ++i) {
      std::string out = qtest::run(dig_ + " @" + addr + " +time=1 +tries=1 +short probe.ok.test 2>&1");
      if (out.find("connection refused") == std::string::npos && out.find("timed out") == std::string::npos &&
          !out.empty())
        return true;
      if (peerLogHas("probe.ok.test")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void startServer(std::vector<std::string> servers, unsigned serverMs = 400, unsigned totalMs = 3000) {
    qtest::ServerOptions o;
    o.servers = servers;
    o.serverTimeoutMs = serverMs;
    o.totalTimeoutMs = totalMs;
    o.logPath = logPath_;
    server_ = qtest::startServer(o);
    ASSERT_TRUE(qtest::waitForPort("127.0.0.1", AF_INET));
  }
  // "status rcode" line and the short answers of one dig query.
  std::string ask(const std::string& name, const char* type = "A") {
    std::string out = qtest::run(dig_ + " @127.0.0.1 +time=5 +tries=1 +noall +comments +answer " + name + " " +
                                 type + " 2>&1");
    std::string status = "none";
    size_t p = out.find("status: ");
    if (p != std::string::npos) status = out.substr(p + 8, out.find(',', p) - p - 8);
    std::string answers;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      if (l.empty() || l[0] == ';') continue;
      answers += " " + l.substr(l.rfind('\t') + 1);
    }
    return status + answers;
  }
  unsigned peerQueries(const std::string& what) {
    std::string log = qtest::readFile(peerLog_);
    unsigned n = 0;
    for (size_t p = 0; (p = log.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  bool peerLogHas(const std::string& what) { return peerQueries(what) > 0; }

  std::string dig_;
  netns::PeerNetns peer_;
  netns::Process upstream_, server_;
  std::string logPath_, peerLog_;
};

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
    server_.stop();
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
    server_.stop();
  }
}

}  // namespace
