// The test set-up of the bandwidth test: this process in a network
// namespace of its own (10.53.0.1) with the server side, joined by veth to
// a peer namespace (10.53.0.2) with the client side. Each side is a
// `qorvel` on a runtime root of its own with faketable stand-ins for the
// system service [24,2] (CPU load) and, where a test asks, the user service
// [13,4] and the ping service [22]. Everything is driven through zcon.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace qvtest {

inline std::string bin(const std::string& name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
inline std::string src(const std::string& rel) { return std::string(OMB_SOURCE_DIR) + "/" + rel; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

template <class P>
bool waitUntil(P pred, int ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A reply of zcon --json: the value text of a member "TYPE:KEY" (numbers
// as zcon prints them: 0x-hex keys).
struct Reply {
  std::string json;
  int rc = -1;
  bool ok() const { return rc == 0; }
  // The raw text of the value of member `name` ("u32:0x14"), "" when absent.
  std::string raw(const std::string& name) const {
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < json.size() && json[at] == ' ') at++;
    size_t end = at;
    int depth = 0;
    bool inStr = false;
    for (; end < json.size(); end++) {
      char c = json[end];
      if (inStr) {
        if (c == '\\') end++;
        else if (c == '"') inStr = false;
        continue;
      }
      if (c == '"') inStr = true;
      else if (c == '[' || c == '{') depth++;
      else if (c == ']' || c == '}') {
        if (depth == 0) break;
        depth--;
      } else if (c == ',' && depth == 0) break;
    }
    return json.substr(at, end - at);
  }
  bool has(const std::string& name) const { return !raw(name).empty(); }
  unsigned long long num(const std::string& name, unsigned long long dflt = 0) const {
    std::string r = raw(name);
    if (r.empty()) return dflt;
    if (r[0] == '"') r = r.substr(1, r.size() - 2);
    return strtoull(r.c_str(), nullptr, 0);
  }
  std::string str(const std::string& name) const {
    std::string r = raw(name);
    if (r.size() < 2) return "";
    return r.substr(1, r.size() - 2);
  }
  std::vector<unsigned long long> nums(const std::string& name) const {
    std::vector<unsigned long long> v;
    std::string r = raw(name);
    for (size_t i = 0; i < r.size();) {
      if (isdigit((unsigned char)r[i])) {
        size_t e = i;
        while (e < r.size() && (isalnum((unsigned char)r[e]))) e++;
        v.push_back(strtoull(r.substr(i, e - i).c_str(), nullptr, 0));
        i = e;
      } else {
        i++;
      }
    }
    return v;
  }
};

// One side: a runtime root, its stand-ins and its qorvel.
class Side {
 public:
  explicit Side(const std::string& dir) : root_(dir) {
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/ram").c_str(), 0755);
  }
  const std::string& root() const { return root_; }
  std::vector<std::string> env(const std::vector<std::string>& argv) const {
    std::vector<std::string> v = {"/usr/bin/env", "OMBRELIX_ROOT=" + root_, "ZL_NOLEAVE=1", "ZL_SERVICE="};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
  }
  // A faketable of service `service` from fixture text; waits for its socket.
  bool fake(pid_t ns, unsigned service, const std::string& fixture) {
    std::string path = root_ + "/fixture" + std::to_string(service) + ".json";
    spit(path, fixture);
    std::vector<std::string> argv = env({bin("faketable"), "--fixture", path});
    argv[3] = "ZL_SERVICE=" + std::to_string(service);
    procs_.push_back(netns::spawnIn(ns, argv, root_ + "/faketable" + std::to_string(service) + ".log"));
    return waitBus(service);
  }
  // `wrap` runs before the program (e.g. taskset and its arguments).
  bool qorvel(pid_t ns, std::vector<std::string> wrap = {}) {
    wrap.push_back(bin("qorvel"));
    procs_.push_back(netns::spawnIn(ns, env(wrap), log()));
    ns_ = ns;
    return waitBus(29);
  }
  pid_t qorvelPid() const { return procs_.empty() ? -1 : procs_.back().pid(); }
  std::string log() const { return root_ + "/qorvel.log"; }
  bool waitBus(unsigned service) {
    std::string sock = root_ + "/ram/zlbus/" + std::to_string(service);
    return waitUntil([&] {
      struct stat st;
      if (stat(sock.c_str(), &st) != 0) return false;
      return zcon({std::to_string(service), "0xfe0015"}).rc >= 0;
    }, 20000);
  }
  Reply zcon(const std::vector<std::string>& args, int timeoutMs = 20000) const {
    std::vector<std::string> argv = env({bin("zcon"), "--json"});
    argv.insert(argv.end(), args.begin(), args.end());
    Reply r;
    r.json = netns::outputIn(0, argv, &r.rc, timeoutMs);
    return r;
  }
  void stopAll() {
    for (size_t i = procs_.size(); i-- > 0;) procs_[i].stop();
    procs_.clear();
  }
  ~Side() { stopAll(); }

 private:
  std::string root_;
  std::vector<netns::Process> procs_;
  pid_t ns_ = 0;
};

const char kSystem24[] = R"({"service": 24, "tables": [{"handler": 2, "record": {"u32:9": 12}}]})";

// The two sides over veth; the server has authentication off unless a test
// turns it on.
class QorvelEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    char tmpl[] = "/tmp/qorvel-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
    server_ = new Side(dir_ + "/server");
    client_ = new Side(dir_ + "/client");
    ASSERT_TRUE(server_->fake(0, 24, kSystem24));
    ASSERT_TRUE(client_->fake(peer_.holder(), 24, kSystem24));
  }
  void TearDown() override {
    delete client_;
    delete server_;
    client_ = server_ = nullptr;
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }
  // Starts both programs (server authentication as given).
  void startBoth(bool auth = false) {
    ASSERT_TRUE(server_->qorvel(0));
    ASSERT_TRUE(server_->zcon({"29,1", "set", std::string("bool:2=") + (auth ? "true" : "false")}).ok());
    ASSERT_TRUE(client_->qorvel(peer_.holder()));
  }
  // Starts a client test; its id (0 on error, *err gets the reply).
  unsigned startTest(const std::vector<std::string>& fields, Reply* err = nullptr) {
    std::vector<std::string> a = {"29", "2", "ip:30=10.53.0.1"};
    a.insert(a.end(), fields.begin(), fields.end());
    Reply r = client_->zcon(a);
    if (err) *err = r;
    return unsigned(r.num("u32:STD_ID", r.num("u32:0xfe0001")));
  }
  Reply result(unsigned id) { return client_->zcon({"29", "1", "u32:STD_ID=" + std::to_string(id)}); }
  // Polls the client test until `n` intervals were reported in direction
  // field `seqField` (54 transmit, 64 receive) or it ended; the last reply.
  // Every poll drains the per-second rates: they collect in txRates and
  // rxRates (bits per second, in order).
  std::vector<unsigned long long> txRates, rxRates;
  Reply runFor(unsigned id, unsigned intervals, const char* seqField, int ms = 40000) {
    Reply last;
    waitUntil([&] {
      last = result(id);
      for (unsigned long long v : last.nums("u64[]:0x1")) txRates.push_back(v);
      for (unsigned long long v : last.nums("u64[]:0xb")) rxRates.push_back(v);
      if (last.has("bool:STD_FINAL") || last.has("bool:0xfe0005")) return true;
      return last.num(std::string("u32:") + seqField) >= intervals;
    }, ms);
    return last;
  }

  std::string dir_;
  netns::PeerNetns peer_;
  Side* server_ = nullptr;
  Side* client_ = nullptr;
};

}  // namespace qvtest
