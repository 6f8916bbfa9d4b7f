// Test fixture: the query path in its own network namespace and upstream
// peers in a second one; dig as the client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "services/resolver/tests/query_server.h"

namespace qtest {

inline const char* const kPython = "/usr/bin/python3";

class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    dig_ = netns::findProgram("dig");
    if (dig_.empty()) GTEST_SKIP() << "dig missing (bind9-dnsutils)";
    if (!netns::enterOwnNetns()) GTEST_SKIP() << "cannot make a network namespace";
    if (!peer_.start()) GTEST_SKIP() << "cannot make the peer namespace (iproute2, veth)";
    std::string base = std::string(OMB_BUILD_DIR) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + std::to_string(getpid());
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
  void startServer(std::vector<std::string> servers, unsigned serverMs = 400, unsigned totalMs = 3000,
                   std::function<void(DnsResolver&, DnsCache&)> setup = nullptr) {
    qtest::ServerOptions o;
    o.setup = setup;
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

}  // namespace qtest
