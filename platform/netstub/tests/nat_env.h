// The test set-up of the NAT rule tests: the test process is the router, in
// a network namespace of its own with forwarding on, joined by veth pairs to
// a LAN namespace (host 10.91.0.2, router 10.91.0.1 on "nlan0") and a WAN
// namespace (host 10.92.0.2, router 10.92.0.1 on "nwan0"). The LAN host
// routes through the router; the WAN host knows only its own /24, so its
// answers reach the LAN only through NAT. netstub runs in the router's
// namespace on a runtime root of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"
#include "tests/support/text.h"
#include "tests/support/veth.h"

namespace nattest {

using testsupport::readText;
using testsupport::waitFor;

constexpr const char* kRouterLan = "10.91.0.1";
constexpr const char* kLanHost = "10.91.0.2";
constexpr const char* kRouterWan = "10.92.0.1";
constexpr const char* kWanHost = "10.92.0.2";
constexpr const char* kTable = "ombrelix-netstub";

using testsupport::bin;

using testsupport::countOf;

using netns::outputIn;

using netns::vethTo;

class NatEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces and nft";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(lan_.start());
    ASSERT_TRUE(wan_.start());
    ASSERT_TRUE(vethTo(lan_, "nlan0", kRouterLan, "nlan1", kLanHost));
    ASSERT_TRUE(vethTo(wan_, "nwan0", kRouterWan, "nwan1", kWanHost));
    ASSERT_TRUE(lan_.in({netns::findProgram("ip"), "route", "add", "default", "via", kRouterLan}));
    testsupport::writeText("/proc/sys/net/ipv4/ip_forward", "1\n");
    ASSERT_EQ(readText("/proc/sys/net/ipv4/ip_forward"), "1\n");
    char tmpl[] = "/tmp/nat-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    root_ = dir_ + "/root";
    mkdir(root_.c_str(), 0755);
    ASSERT_TRUE(startNetstub());
  }
  void TearDown() override {
    netstub_.stop();
    for (netns::Process& p : peers_) p.stop();
    peers_.clear();
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  // Starts netstub as service 20 (behind the `runAs` command line) and
  // waits until its NAT table answers.
  bool startNetstub(std::vector<std::string> runAs = {}) {
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_SERVICE", "20", 1);
    runAs.push_back(bin("netstub"));
    netstub_ = netns::spawnIn(0, runAs, dir_ + "/netstub.log");
    unsetenv("ZL_SERVICE");
    return waitFor([&] { return zconOk({"20,5", "getall"}); }, 20000);
  }
  std::string log() const { return readText(dir_ + "/netstub.log"); }
  std::string busSocket() const { return root_ + "/ram/zlbus/20"; }

  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr) {
    std::vector<std::string> argv = {bin("zcon"), "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return outputIn(0, argv, rc, 30000);
  }
  bool zconOk(const std::vector<std::string>& args) {
    int rc = -1;
    std::string out = zcon(args, &rc);
    return rc == 0 && out.find("SYS_ERRNO") == std::string::npos;
  }
  // The STD_ID of an add's reply, -1 on failure.
  int addRule(const std::vector<std::string>& fields) {
    std::vector<std::string> args = {"20,5", "add"};
    args.insert(args.end(), fields.begin(), fields.end());
    std::string out = zcon(args);
    size_t at = out.find("STD_ID u32 = ");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 13);
  }
  bool removeRule(int id) { return zconOk({"20,5", "remove", "u32:STD_ID=" + std::to_string(id)}); }

  // The table as nft shows it in JSON ("" when there is none).
  std::string nftJson(const char* table = kTable) {
    int rc = -1;
    std::string out = outputIn(0, {netns::findProgram("nft"), "-j", "list", "table", "ip", table}, &rc);
    return rc == 0 ? out : std::string();
  }
  // The JSON object of the nft rule of table rule `id` ("" when absent).
  std::string nftRule(int id) {
    std::string json = nftJson();
    std::string tag = "\"comment\": \"netstub rule " + std::to_string(id) + "\"";
    size_t at = json.find(tag);
    if (at == std::string::npos) return std::string();
    size_t start = json.rfind("{\"rule\":", at);
    size_t end = json.find("{\"rule\":", at);
    return json.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  // A program in the LAN or WAN namespace, stopped at tear-down.
  void startPeer(netns::Namespace& ns, const std::vector<std::string>& argv) {
    peers_.push_back(ns.run(argv, dir_ + "/peer" + std::to_string(peers_.size()) + ".log"));
  }

  netns::Namespace lan_, wan_;
  std::string dir_, root_;
  netns::Process netstub_;
  std::vector<netns::Process> peers_;
};

}  // namespace nattest
