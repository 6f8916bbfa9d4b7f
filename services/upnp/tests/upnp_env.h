// The test set-up of the UPnP program: the test process is the router, in a
// network namespace of its own, joined by veth pairs to a LAN namespace
// (client 10.77.0.2, router 10.77.0.1 on "bridge-lan") and a WAN namespace
// (host 10.78.0.2, router 10.78.0.1 on "ether1"). On a runtime root of the
// test's own run: netstub, the network service 20 over the router
// namespace's kernel (devices [20,0], addresses [20,1], NAT rules [20,5] as
// rules of its own nft table); faketable as the identity service 65 and the
// disk service 79 ([79,1]); optionally the real resolver; and the program
// itself. The static UPnP files are installed under /zelu/etc/upnp/ of that
// root.
//
// startStandard() waits for both router interfaces in [20,0] and [20,1],
// adds the LAN one as internal and the WAN one as external UPnP interface,
// switches the service on and waits until the LAN side has started.
//
// Use it as a fixture base (class MyTest : public upnptest::UpnpEnv), or
// build an upnptest::Router by hand.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"
#include "tests/support/root_programs.h"
#include "tests/support/text.h"
#include "tests/support/veth.h"

namespace upnptest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

constexpr const char* kRouterLan = "10.77.0.1";
constexpr const char* kLanHost = "10.77.0.2";
constexpr const char* kRouterWan = "10.78.0.1";
constexpr const char* kWanHost = "10.78.0.2";
// The router's interfaces carry the names the program shows in its log.
constexpr const char* kLanIf = "bridge-lan";
constexpr const char* kWanIf = "ether1";
constexpr const char* kNatTable = "ombrelix-netstub";
constexpr unsigned kHttpPort = 2828;

using testsupport::bin;

using testsupport::countOf;

// A namespace of its own (the shared holder), with the output of a command
// run inside it.
class Netns : public netns::Namespace {
 public:
  // Runs a command inside, waits (bounded) and returns its output; `rc`
  // gets the exit status (-1 when it did not end in time).
  std::string output(const std::vector<std::string>& argv, int* rc = nullptr, int timeoutMs = 20000) {
    return netns::outputIn(holder(), argv, rc, timeoutMs);
  }
};

using netns::vethTo;

// Copies the files of dir `from` into dir `to` (created).
inline bool copyDir(const std::string& from, const std::string& to) {
  return netns::runWait({"/bin/mkdir", "-p", to}) && netns::runWait({"/bin/sh", "-c", "cp -r '" + from + "/.' '" + to + "/'"});
}

// The router: runtime root, stand-ins, resolver and the program, all in
// the test process's namespace.
class Router {
 public:
  void init(const std::string& dir) {
    dir_ = dir;
    root_ = dir + "/root";
    mkdir(root_.c_str(), 0755);
  }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  std::string log() const { return readText(dir_ + "/upnp.log"); }
  // The real path of a fixed path on the runtime root.
  std::string path(const std::string& fixed) const { return root_ + fixed; }

  netns::Process spawn(const std::vector<std::string>& argv, const std::string& logPath, const char* service,
                       const testsupport::EnvList& env = {}) {
    return testsupport::spawnOnRoot(root_, 0, argv, logPath, service, env);
  }

  // zcon with its output; rc gets the exit status.
  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr) {
    return testsupport::zconOnRoot(root_, 0, dir_ + "/zcon.out", args, rc);
  }
  bool zconOk(const std::vector<std::string>& args) {
    int rc = -1;
    std::string out = zcon(args, &rc);
    return testsupport::zconAnswered(out, rc);
  }
  // The STD_ID of an add's reply, -1 on failure.
  int addObj(const std::vector<std::string>& args) { return testsupport::zconAddedId(zcon(args)); }

  // netstub as 20 and faketable as 65 and 79, up and answering; 65
  // answers `identity` (none when empty).
  bool startServices(const std::string& identity = "TESTID") {
    fakes_.push_back(spawn({bin("netstub")}, dir_ + "/netstub.log", "20"));
    if (!waitFor([&] { return zconOk({"20,5", "getall"}); }, 20000)) return false;
    const std::pair<const char*, const char*> fixtures[] = {
        {"65", R"({"root": 0, "tables": [{"handler": 0, "record": {}}]})"},
        {"79", R"({"root": 0, "tables": [{"handler": 0, "record": {}}, {"handler": 1}]})"},
    };
    for (const auto& f : fixtures) {
      std::string s = f.first, fixture = dir_ + "/fixture" + s + ".json";
      writeText(fixture, f.second);
      fakes_.push_back(spawn({bin("faketable"), "--fixture", fixture}, dir_ + "/fake" + s + ".log", f.first));
      if (!waitFor([&] { return zconOk({s + ",0", "get"}); }, 10000)) return false;
    }
    return identity.empty() || zconOk({"65", "set", "str:1=" + identity});
  }
  // Stops netstub as its service manager would (SIGTERM) and waits for it.
  bool stopNetstub() {
    if (fakes_.empty()) return false;
    pid_t pid = fakes_.front().pid();
    kill(pid, SIGTERM);
    int st = 0;
    if (!waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000)) return false;
    fakes_.front().release();
    return WIFEXITED(st);
  }

  // The real DNS service with static entries NAME -> ADDR.
  bool startResolver(const std::vector<std::pair<std::string, std::string>>& entries = {}) {
    fakes_.push_back(spawn({bin("resolver")}, dir_ + "/resolver.log", nullptr));
    if (!waitFor([&] { return readText(dir_ + "/resolver.log").find("run\n") != std::string::npos; }, 10000))
      return false;
    for (const auto& e : entries)
      if (!zconOk({"14,3", "add", "str:1=" + e.first, "ip:5=" + e.second})) return false;
    return true;
  }

  // The id of the device `name` in [20,0] once netstub lists it; -1 when
  // it does not come.
  int deviceId(const std::string& name) {
    unsigned index = if_nametoindex(name.c_str());
    if (!index) return -1;
    std::string tag = "STD_ID u32 = " + std::to_string(index) + "\n";
    bool listed = waitFor([&] { return zcon({"20,0", "getobj", "STD_ID=" + std::to_string(index)}).find(tag) != std::string::npos; }, 10000);
    return listed ? int(index) : -1;
  }
  // The row id of the IPv4 address `addr` of device `dev` in [20,1] once
  // netstub lists it; -1 when it does not come.
  int addressId(const std::string& addr, unsigned dev) {
    int id = -1;
    waitFor(
        [&] {
          // zcon prints the rows one after another, a blank line after each.
          std::string rows = zcon({"20,1", "getall"}) + "\n";
          for (size_t from = 0, end; (end = rows.find("\n\n", from)) != std::string::npos; from = end + 2) {
            std::string row = "\n" + rows.substr(from, end - from + 1);
            size_t at = row.find("\nSTD_ID u32 = ");
            if (row.find("\n0x1 ip = " + addr + "\n") != std::string::npos &&
                row.find("\n0x5 u32 = " + std::to_string(dev) + "\n") != std::string::npos && at != std::string::npos) {
              id = atoi(row.c_str() + at + 14);
              return true;
            }
          }
          return false;
        },
        10000);
    return id;
  }

  // Installs the static UPnP files and starts the program; waits for
  // "main() in" and the handlers (a get of [162,0] answers).
  bool startUpnp(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    if (!copyDir(std::string(OMB_SOURCE_DIR) + "/services/upnp/etc", root_ + "/zelu/etc/upnp")) return false;
    upnp_ = spawn({bin("upnp")}, dir_ + "/upnp.log", nullptr, env);
    return waitFor([&] { return zconOk({"162,0", "get"}); }, 10000);
  }
  bool waitLog(const std::string& text, int ms = 10000) {
    return waitFor([&] { return log().find(text) != std::string::npos; }, ms);
  }
  netns::Process& upnp() { return upnp_; }

  void stop() {
    upnp_.stop();
    for (netns::Process& p : fakes_) p.stop();
    fakes_.clear();
  }

 private:
  std::string dir_, root_;
  std::vector<netns::Process> fakes_;
  netns::Process upnp_;
};

class UpnpEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(lan_.start());
    ASSERT_TRUE(wan_.start());
    ASSERT_TRUE(vethTo(lan_, kLanIf, kRouterLan, "ulan1", kLanHost));
    ASSERT_TRUE(vethTo(wan_, kWanIf, kRouterWan, "uwan1", kWanHost));
    // A second address of the LAN subnet stays when the first one goes.
    writeText(std::string("/proc/sys/net/ipv4/conf/") + kLanIf + "/promote_secondaries", "1\n");
    char tmpl[] = "/tmp/upnp-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    router_.init(dir_);
    ASSERT_TRUE(router_.startServices());
  }
  void TearDown() override {
    router_.stop();
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  // Both interfaces listed, LAN internal and WAN external, the service on;
  // waits until the LAN side has started.
  void startStandard(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    lanDev_ = router_.deviceId(kLanIf);
    wanDev_ = router_.deviceId(kWanIf);
    ASSERT_GE(lanDev_, 0);
    ASSERT_GE(wanDev_, 0);
    ASSERT_GE(router_.addressId(kRouterLan, unsigned(lanDev_)), 0) << router_.zcon({"20,1", "getall"});
    ASSERT_GE(router_.addressId(kRouterWan, unsigned(wanDev_)), 0) << router_.zcon({"20,1", "getall"});
    ASSERT_TRUE(router_.startUpnp(env)) << router_.log();
    lanCfg_ = router_.addObj({"162,0", "add", "u32:1=" + std::to_string(lanDev_), "u32:2=2"});
    wanCfg_ = router_.addObj({"162,0", "add", "u32:1=" + std::to_string(wanDev_), "u32:2=1"});
    ASSERT_GE(lanCfg_, 0) << router_.log();
    ASSERT_GE(wanCfg_, 0) << router_.log();
    ASSERT_TRUE(router_.zconOk({"162,0", "set", "bool:1=true"})) << router_.log();
    ASSERT_TRUE(router_.waitLog("start int: bridge-lan")) << router_.log();
  }

  // curl run in the LAN namespace; the output with the headers when
  // `headers` (-i); rc gets curl's exit status.
  std::string curl(const std::vector<std::string>& args, int* rc = nullptr) {
    std::vector<std::string> argv = {netns::findProgram("curl"), "-s", "--max-time", "15"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lan_.output(argv, rc);
  }
  static std::string url(const std::string& path) {
    return "http://" + std::string(kRouterLan) + ":" + std::to_string(kHttpPort) + path;
  }

  Netns lan_, wan_;
  std::string dir_;
  Router router_;
  int lanDev_ = -1, wanDev_ = -1, lanCfg_ = -1, wanCfg_ = -1;
};

}  // namespace upnptest
