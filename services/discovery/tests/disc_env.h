// The test set-up of the discovery program: this process in a namespace of
// its own joined by veth to a peer namespace (dnsv0 here, dnsv1 there), the
// stand-ins for the services 20, 24 and 65 (faketable with the fixtures in
// fixtures/) on a runtime root of the test's own, and the program itself.
// The stand-in of [20,0] lists dnsv0 as interface "ether1" (kind 1, Ethernet
// framing, running, in list 0); [20,17] selects list 0 with all three
// protocols. The rules of [20,0] count and record the power requests (1011,
// rule "power", granted by rule "power-answer") and the packing commands (5,
// rule "packing").
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/discovery_feed.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/root_programs.h"
#include "tests/support/text.h"

namespace disctest {

using testsupport::bin;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testsupport::countOf;

template <class P>
bool waitUntil(P pred, int ms = 10000) {
  for (int t = 0; t < ms; t += 50) {
    if (pred()) return true;
    usleep(50000);
  }
  return pred();
}

typedef std::vector<uint8_t> Frame;

using discfeed::macHex;
using discfeed::macOf;

// Sends raw frames out of `ifname` in the namespace of process `holder`
// (0: this one).
inline bool sendOn(pid_t holder, const char* ifname, const std::vector<Frame>& frames) {
  pid_t pid = fork();
  if (pid == 0) {
    int ns = holder ? open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY) : -1;
    if (holder && (ns < 0 || setns(ns, CLONE_NEWNET) != 0)) _exit(2);
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex(ifname));
    to.sll_halen = 6;
    for (const Frame& f : frames)
      if (sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(f.size()))
        _exit(3);
    _exit(0);
  }
  int st = 0;
  return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The frames of Ethernet protocol `proto` seen on `ifname` in the namespace
// of `holder` within `ms` milliseconds (at most `most` of them); `times`
// gets the milliseconds from the start at which each was seen.
inline std::vector<Frame> capture(pid_t holder, const char* ifname, unsigned proto, int ms, unsigned most = 16,
                                  std::vector<int>* times = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int ns = holder ? open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY) : -1;
    if (holder && (ns < 0 || setns(ns, CLONE_NEWNET) != 0)) _exit(2);
    int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    struct sockaddr_ll at;
    memset(&at, 0, sizeof at);
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = int(if_nametoindex(ifname));
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(3);
    struct timeval tv = {0, 50000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto begun = std::chrono::steady_clock::now();
    auto until = begun + std::chrono::milliseconds(ms);
    unsigned got = 0;
    uint8_t buf[4096];
    while (got < most && std::chrono::steady_clock::now() < until) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n < 14) continue;
      unsigned type = unsigned(buf[12]) << 8 | buf[13];
      if (type != proto && !(proto < 0x600 && type < 0x600)) continue;
      uint32_t len = uint32_t(n);
      uint32_t at = uint32_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
      if (write(pipefd[1], &at, 4) != 4 || write(pipefd[1], &len, 4) != 4 || write(pipefd[1], buf, size_t(n)) != n) _exit(4);
      got++;
    }
    _exit(0);
  }
  close(pipefd[1]);
  std::vector<Frame> frames;
  uint32_t len, at;
  while (read(pipefd[0], &at, 4) == 4 && read(pipefd[0], &len, 4) == 4) {
    if (times) times->push_back(int(at));
    Frame f(len);
    size_t have = 0;
    while (have < len) {
      ssize_t n = read(pipefd[0], f.data() + have, len - have);
      if (n <= 0) break;
      have += size_t(n);
    }
    frames.push_back(f);
  }
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  return frames;
}

// Whether `frame` holds the bytes `what` somewhere.
inline bool holds(const Frame& frame, const std::vector<uint8_t>& what) {
  return std::search(frame.begin(), frame.end(), what.begin(), what.end()) != frame.end();
}

// One bus world: the stand-ins and the program on one runtime root, in the
// namespace of `holder` (0: this one).
class World {
 public:
  // Prepares the root under dir; nothing runs yet.
  void init(const std::string& dir, pid_t holder) {
    dir_ = dir;
    holder_ = holder;
    mkdir(dir_.c_str(), 0755);
    root_ = dir_ + "/root";
    mkdir(root_.c_str(), 0755);
  }
  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  std::string log() const { return slurp(dir_ + "/discovery.log"); }

  netns::Process spawn(const std::vector<std::string>& argv, const std::string& logPath, const char* service) {
    return testsupport::spawnOnRoot(root_, holder_, argv, logPath, service);
  }

  // zcon with its output; rc gets the exit status. `as` runs it as that
  // service number.
  std::string zcon(const std::vector<std::string>& args, int* rc = nullptr, const char* as = nullptr) {
    return testsupport::zconOnRoot(root_, holder_, dir_ + "/zcon.out", args, rc, as);
  }
  bool zconOk(const std::vector<std::string>& args) {
    int rc = -1;
    std::string out = zcon(args, &rc);
    return testsupport::zconAnswered(out, rc);
  }

  // The stand-ins of 20, 24 and 65, up and answering.
  bool startServices() {
    const char* fixtures[][2] = {{"20", "net20.json"}, {"24", "system24.json"}, {"65", "identity65.json"}};
    for (const auto& f : fixtures) {
      std::string s = f[0];
      std::string fixture = std::string(OMB_SOURCE_DIR) + "/services/discovery/tests/fixtures/" + f[1];
      fakes_.push_back(spawn({bin("faketable"), "--fixture", fixture}, dir_ + "/fake" + s + ".log", f[0]));
      if (!waitUntil([&] { return zconOk({s + ",0", "get"}); })) return false;
    }
    return true;
  }

  // Adds or replaces rules of the stand-in `service` (a rule or an array of
  // rules in JSON).
  bool rules(const std::string& service, const std::string& json) {
    return zconOk({service, "0xfa0001", "str:1=" + json});
  }
  // The state of rule `name` as zcon prints it: its count (0x2), failures
  // left (0x3) and recorded requests (0x4).
  std::string ruleState(const std::string& service, const std::string& name) {
    return zcon({service, "0xfa0003", "str:1=" + name});
  }
  unsigned ruleCount(const std::string& service, const std::string& name) {
    std::string state = ruleState(service, name);
    size_t at = state.find("0x2 u32 = ");
    return at == std::string::npos ? 0 : unsigned(atoi(state.c_str() + at + 10));
  }

  // Identity data and settings; `protocols` the mask of [20,17].
  bool configure(const std::string& identity, const std::string& systemId, unsigned protocols = 7,
                 unsigned mode = 0) {
    return zconOk({"24,1", "set", "str:12=" + identity}) && zconOk({"24,2", "set", "str:25=testboard", "u32:35=3"}) &&
           zconOk({"65", "set", "str:1=" + systemId}) &&
           zconOk(discfeed::settingsSet(protocols, mode));
  }

  // Lists the kernel interface `kname` in [20,0]; the id the table gave.
  int addInterface(const std::string& name, const std::string& kname, unsigned kindex, const std::string& mac,
                   unsigned kind = 1, unsigned flags = 0x80440, const std::string& extra = "") {
    std::vector<std::string> args = discfeed::interfaceAdd(name, kname, kindex, mac, kind, flags);
    if (!extra.empty()) args.push_back(extra);
    return testsupport::zconAddedId(zcon(args));
  }

  bool startDiscovery(const std::string& waitText) {
    discovery_ = spawn({bin("discovery")}, dir_ + "/discovery.log", nullptr);
    return waitUntil([&] { return log().find(waitText) != std::string::npos; });
  }

  netns::Process& discovery() { return discovery_; }

  void stop() {
    discovery_.stop();
    for (netns::Process& p : fakes_) p.stop();
    fakes_.clear();
  }

 private:
  std::string dir_, root_;
  pid_t holder_ = 0;
  std::vector<netns::Process> fakes_;
  netns::Process discovery_;
};

// This namespace and a peer joined by veth, a world here.
class DiscEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    char tmpl[] = "/tmp/discovery-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    here_.init(dir_ + "/here", 0);
    ASSERT_TRUE(here_.startServices());
  }
  void TearDown() override {
    here_.stop();
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  // The usual start: dnsv0 listed as ether1, identity "routerA".
  void startStandard(unsigned protocols = 7, unsigned mode = 0) {
    ASSERT_TRUE(here_.configure("routerA", "SYSID-A", protocols, mode));
    ifId_ = here_.addInterface("ether1", "dnsv0", if_nametoindex("dnsv0"), macHex("dnsv0"));
    ASSERT_GE(ifId_, 0);
    ASSERT_TRUE(here_.startDiscovery("ether1 discover: enable")) << here_.log();
  }

  std::string table(int* rc = nullptr) { return here_.zcon({"10,1", "getall"}, rc); }
  bool sendFromPeer(const std::vector<Frame>& frames) { return sendOn(peer_.holder(), "dnsv1", frames); }

  netns::PeerNetns peer_;
  std::string dir_;
  World here_;
  int ifId_ = -1;
};

}  // namespace disctest
