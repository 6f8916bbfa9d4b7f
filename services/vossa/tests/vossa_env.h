// The certificate manager under test: a temporary runtime root, the real
// `vossa` program (and its worker), a stand-in for the device service [65],
// bus commands through the console client `zcon` and the `openssl` command
// as the independent checker.
#pragma once

#include "tests/support/files.h"
#include "tests/support/programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vt {

using testsupport::readText;
using testsupport::writeText;
using testsupport::waitFor;

using testsupport::fromHex;
using testsupport::toHex;

// The value after "<key> = " on its line of zcon's output ("" when absent).
inline std::string field(const std::string& out, const std::string& key) {
  std::string tag = key + " = ";
  size_t at = out.find(tag);
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) {
    at = out.find("\n" + tag);
    if (at == std::string::npos) return "";
    ++at;
  }
  at += tag.size();
  size_t end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class Process {
 public:
  Process() {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Runs argv with extra "NAME=value" settings; stdout and stderr to log.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    stop();
    pid_ = fork();
    if (pid_ == 0) {
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = 0;
      status_ = st;
      return false;
    }
    return true;
  }
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!waitFor([&] { return !running(); }, 2000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  void kill9() {
    if (!running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }

 private:
  pid_t pid_ = 0;
  int status_ = 0;
};

class Env {
 public:
  Env() {
    char tmpl[] = "/tmp/vossa-test-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    root = dir + "/root";
    mkdir(root.c_str(), 0755);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
  }
  ~Env() {
    vossa.stop();
    worker.stop();
    seed.stop();
    if (!dir.empty()) sh("rm -rf '" + dir + "'");
  }

  std::string bin(const std::string& name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string path(const std::string& fixed) const { return root + fixed; }
  std::string vossaLog() const { return readText(dir + "/vossa.log"); }
  std::string seedLog() const { return readText(dir + "/seed.requests"); }

  bool socketUp(unsigned service) const {
    struct stat st;
    return stat(path("/ram/zlbus/" + std::to_string(service)).c_str(), &st) == 0;
  }
  bool waitLine(const std::string& log, const std::string& line, size_t from) {
    return waitFor([&] { return readText(log).find(line, from) != std::string::npos; });
  }

  // The device service stand-in at [65], answering `value` as the seed.
  void startSeed(uint32_t value) {
    std::string log = dir + "/seed.log";
    seed.start({bin("vossa_seedpeer"), std::to_string(value), dir + "/seed.requests"}, {"ZL_SERVICE=65"}, log);
    ASSERT_TRUE(waitFor([&] { return socketUp(65); })) << readText(log);
  }
  // The service; returns once it serves the bus.
  void startVossa() {
    std::string log = dir + "/vossa.log";
    size_t from = readText(log).size();
    vossa.start({bin("vossa")}, {}, log);
    ASSERT_TRUE(waitLine(log, "run\n", from)) << readText(log);
  }
  void startWorker() {
    std::string log = dir + "/worker.log";
    size_t from = readText(log).size();
    worker.start({bin("vossa-worker")}, {}, log);
    ASSERT_TRUE(waitLine(log, "run\n", from)) << readText(log);
  }
  // Ends the service through the bus (its normal exit path).
  void stopVossa() {
    zcon({"19", "shutdown"});
    waitFor([&] { return !vossa.running(); }, 3000);
    vossa.stop();
  }

  // Runs argv; its stdout and stderr, and the exit code in rc.
  std::string run(const std::vector<std::string>& argv, int* rc = nullptr) {
    std::string out = dir + "/run.out";
    unlink(out.c_str());
    Process p;
    p.start(argv, {}, out);
    int st = -1;
    waitFor([&] { return !p.running(); }, 20000);
    st = p.running() ? -1 : WIFEXITED(p.status()) ? WEXITSTATUS(p.status()) : 99;
    p.stop();
    if (rc) *rc = st;
    return readText(out);
  }
  std::string zcon(std::vector<std::string> args, int* rc = nullptr) {
    args.insert(args.begin(), {bin("zcon"), "--timeout", "15000"});
    return run(args, rc);
  }
  // A shell command run in the test's directory.
  std::string sh(const std::string& cmd, int* rc = nullptr) {
    return run({"/bin/sh", "-c", "cd '" + dir + "' && " + cmd}, rc);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }

  std::string dir, root;
  Process vossa, worker, seed;
};

}  // namespace vt
