// Test helpers: a temporary runtime root, the real logservice started on it,
// a bus client in the test process and lstream writers in child processes.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/lstream.h"

namespace lstest {

inline std::string binDir() { return std::string(OMB_BUILD_DIR) + "/bin"; }

inline bool waitFor(const std::function<bool()>& cond, int ms = 5000, int stepMs = 20) {
  for (int waited = 0; waited < ms; waited += stepMs) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return cond();
}

// Runs the loop of `runner` until `cond` holds or `ms` milliseconds have
// passed by the clock (a pass ends at its first event, so counting passes
// would not measure time).
inline bool pumpUntil(zl::ThinRunner& runner, const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    runner.runOnce(10);
  }
  return true;
}

inline bool fileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// True once a stream socket listens on `path`: its file exists from bind(),
// but connections are refused until listen(), so the file alone is not
// enough. (A bus socket is bound under a temporary name and renamed once it
// listens, so its file is enough.)
inline bool listening(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    std::istringstream f(line);
    std::string slot, refs, proto, flags;
    f >> slot >> refs >> proto >> flags;
    if (flags == "00010000") return true;
  }
  return false;
}

inline std::string readText(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& p, const std::string& text) {
  std::string dir = p.substr(0, p.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  std::ofstream f(p);
  f << text;
}

// A test process bus client; the test's looper is made once (its service
// number comes from ZL_SERVICE when a test sets it first).
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lstestXXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    writeText(root_ + "/zelu/etc/lognames", readText(std::string(OMB_SOURCE_DIR) + "/services/logservice/lognames"));
  }
  void TearDown() override {
    stop();
    delete loop_;
    loop_ = nullptr;
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

  void start() {
    std::string out = root_ + "/logservice.out";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ZL_SERVICE", "3", 1);
      std::string bin = binDir() + "/logservice";
      execl(bin.c_str(), "logservice", (char*)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitFor([&] { return listening(root_ + "/ram/logsocket") && fileExists(root_ + "/ram/zlbus/3"); },
                        5000, 1))
        << readText(out);
    if (!loop_) loop_ = new zl::Looper();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 250 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    unlink((root_ + "/ram/logsocket").c_str());
  }

  void restart() {
    stop();
    // A fresh client: the old one's connection went with the old service.
    delete loop_;
    loop_ = nullptr;
    start();
  }

  std::string output() { return readText(root_ + "/logservice.out"); }

  zl::message ask(unsigned handler, unsigned cmd, zl::message m = zl::message()) {
    m.set(SYS_TO, vector<uint32_t>{3, handler});
    m.set(SYS_CMD, uint32_t(cmd));
    return loop_->exchangeMessage(m, 3000);
  }

  // Adds an object; its id (0xffffffff on error, with the error kept).
  unsigned add(unsigned handler, zl::message m) {
    last_ = ask(handler, CMD_ADDOBJ, m);
    return zl::isError(last_) ? 0xffffffffu : last_.get(STD_ID, 0xffffffffu);
  }

  std::vector<zl::message> getAll(unsigned handler) {
    std::vector<zl::message> out;
    zl::message req;
    for (int page = 0; page < 1000; ++page) {
      zl::message r = ask(handler, CMD_GETALL, req);
      if (zl::isError(r)) break;
      for (const zl::message& o : r.get(STD_LIST)) out.push_back(o);
      if (!r.has(STD_COOKIE)) break;
      req.set(STD_COOKIE, r.get(STD_COOKIE, 0u));
    }
    return out;
  }

  // Texts of the stored lines of one buffer, oldest first.
  std::vector<std::string> lines(const char* buffer = "memory") {
    std::vector<std::string> out;
    for (const zl::message& l : getAll(4))
      if (l.get(zl::string_id(2)) == buffer) out.push_back(l.get(zl::string_id(3)).c_str());
    return out;
  }

  // Writes lines with the topics from a child process through zl::lstream.
  void write(std::vector<unsigned> topics, const std::vector<std::string>& texts) {
    topics.push_back(0);
    pid_t p = fork();
    if (p == 0) {
      zl::lstream::reconnectNow();
      {
        zl::lstream log(topics.data());
        for (const std::string& t : texts) log << t.c_str() << endl;
      }
      _exit(0);
    }
    int st;
    waitpid(p, &st, 0);
  }

  zl::message rule(std::vector<unsigned> topics, unsigned action, const char* prefix = "",
                   std::vector<unsigned> excluded = {}) {
    zl::message m;
    m.set(zl::u32_array_id(1), vector<uint32_t>(topics.begin(), topics.end()));
    m.set(zl::u32_array_id(2), vector<uint32_t>(excluded.begin(), excluded.end()));
    m.set(zl::string_id(3), prefix);
    m.set(zl::u32_id(4), action);
    return m;
  }

  std::string root_;
  pid_t pid_ = -1;
  zl::Looper* loop_ = nullptr;
  zl::message last_;
};

}  // namespace lstest
