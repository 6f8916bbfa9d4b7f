// Test fixture: the real `resolver` program in its own network namespace
// (temporary runtime root, settings through the console client) and upstream
// peers in a second one; dig as the client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "services/resolver/tests/query_server.h"
#include "services/resolver/tests/service_env.h"

namespace qtest {

inline const char* const kPython = "/usr/bin/python3";

class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    dig_ = netns::findProgram("dig");
    if (dig_.empty()) GTEST_SKIP() << "dig missing (bind9-dnsutils)";
    if (!env_.setUp()) GTEST_SKIP() << "cannot make a network namespace";
    if (!peer_.start()) GTEST_SKIP() << "cannot make the peer namespace (iproute2, veth)";
    std::string base = std::string(OMB_BUILD_DIR) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + std::to_string(getpid());
    logPath_ = base + ".log";
    peerLog_ = base + ".peer.log";
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "resolver log:\n" << env_.log() << std::endl;
    env_.stop();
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
  // Waits until the upstream at addr answers, or its log (default: the first
  // upstream's) shows the probe: a second upstream must be asked by its own
  // log, or the first one's earlier probe would pass for it.
  bool waitUpstream(const char* addr, const std::string& log = std::string()) {
    for (int i = 0; i < 60; ++i) {
      std::string out = qtest::run(dig_ + " @" + addr + " +time=1 +tries=1 +short probe.ok.test 2>&1");
      if (out.find("connection refused") == std::string::npos && out.find("timed out") == std::string::npos &&
          !out.empty())
        return true;
      if (log.empty() ? peerLogHas("probe.ok.test") : svc::count(qtest::readFile(log), "probe.ok.test") > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Starts the program with these upstream servers (IPv4 or IPv6 texts, in
  // list order) and time-outs; `commands` (zcon argument lists) run before
  // remote requests are switched on.
  void startServer(std::vector<std::string> servers, unsigned serverMs = 400, unsigned totalMs = 3000,
                   std::vector<std::vector<std::string>> commands = {}) {
    env_.start();
    // Answered locally, so that waitForPort never reaches (and rotates) an upstream.
    env_.zcon({"14,3", "add", "str:1=probe.invalid", "ip:5=127.0.0.53"});
    for (const std::vector<std::string>& c : commands) env_.zcon(c);
    std::string list = "msg[]:10=";
    for (size_t i = 0; i < servers.size(); ++i) {
      bool v6 = servers[i].find(':') != std::string::npos;
      list += (i ? "," : "") + std::string(v6 ? "{ip6:2=" : "{ip:1=") + servers[i] + "}";
    }
    int st = -1;
    std::string out = env_.zcon({"14,2", "set", "bool:3=true", list, "u32:12=" + std::to_string(serverMs),
                                 "u32:13=" + std::to_string(totalMs)},
                                &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_TRUE(qtest::waitForPort("127.0.0.1", AF_INET)) << env_.log();
  }
  void stopServer() { env_.stop(); }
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
  svc::Env env_;
  netns::Process upstream_;
  std::string logPath_, peerLog_;
};

}  // namespace qtest
