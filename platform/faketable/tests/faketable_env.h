// Test set-up: the faketable program on a runtime root of the test's own,
// started from a fixture text, and this process as a bus client of it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"

namespace fttest {

using testsupport::bin;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records the notices it is sent.
class Sink : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    notices.push_back(req);
    return noReply();
  }
  std::vector<zl::message> notices;
};

class FakeTableEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/faketable-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
  }
  void TearDown() override {
    program_.stop();
    if (client_) {
      client_->removeHandler(1);
      delete client_;
    }
    if (!dir_.empty()) netns::runWait({"/bin/rm", "-rf", dir_});
  }

  // Writes the fixture and starts the program; the process's exit status
  // when it ends before answering (else -1).
  int start(const std::string& fixture, unsigned service, bool withLog = true) {
    service_ = service;
    std::ofstream(dir_ + "/fixture.json") << fixture;
    std::vector<std::string> argv = {bin("faketable"), "--fixture", dir_ + "/fixture.json"};
    if (withLog) {
      argv.push_back("--log");
      argv.push_back(logPath());
    }
    program_ = netns::spawnIn(0, argv, dir_ + "/faketable.out");
    if (!client_) {
      client_ = new zl::Looper();
      client_->addHandler(1, &sink_);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(program_.pid(), &st, WNOHANG) == program_.pid()) {
        program_.release();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      zl::message r = ask({service_}, CMD_FT_PING, zl::message(), 2000);
      if (!zl::isError(r)) return -1;
      usleep(20000);
    }
    return 999;
  }

  // One request and its reply (ERR_TIMEOUT after timeoutMs).
  zl::message ask(const std::vector<unsigned>& path, unsigned cmd, zl::message req = zl::message(),
                  unsigned timeoutMs = 10000) {
    req.set(SYS_TO, vector<unsigned>(path.begin(), path.end()));
    req.set(SYS_CMD, uint32_t(cmd));
    return client_->exchangeMessage(req, timeoutMs);
  }
  zl::message control(unsigned cmd, const std::string& text = std::string()) {
    zl::message m;
    if (!text.empty()) m.set(zl::string_id(1), text.c_str());
    return ask({service_}, cmd, m);
  }
  // Serves the bus until pred holds or 20 s pass.
  template <class P>
  bool pumpUntil(P pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < until) client_->runner().runOnce(20);
    return pred();
  }

  std::string logPath() const { return dir_ + "/writes.log"; }
  std::string output() const { return slurp(dir_ + "/faketable.out"); }

  // A control command the program answers once it serves: the state of
  // every rule.
  static const unsigned CMD_FT_PING = 0xfa0003;
  static const unsigned CMD_FT_RULES = 0xfa0001;
  static const unsigned CMD_FT_DROP = 0xfa0002;
  static const unsigned CMD_FT_STATE = 0xfa0003;
  static const unsigned CMD_FT_WRITES = 0xfa0004;

  std::string dir_, root_;
  unsigned service_ = 0;
  netns::Process program_;
  zl::Looper* client_ = nullptr;
  Sink sink_;
};

}  // namespace fttest
