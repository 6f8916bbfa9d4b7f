// Shared pieces of the qhttp end-to-end tests: a temporary runtime root, the
// loopback Python HTTP server, forked fake bus services, and a bounded loop.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/qmsg/looper.h"

namespace qhttp_test {

// A fresh OMBRELIX_ROOT for the process (set before any looper exists).
inline std::string makeRoot() {
  char tmpl[] = "/tmp/qhttp-test-XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) return std::string();
  setenv("OMBRELIX_ROOT", d, 1);
  setenv("ZL_NOLEAVE", "1", 1);
  return d;
}

// The Python server of tests/http_test_server.py on a free loopback port.
class PyServer {
 public:
  bool start(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("python3", "python3", script.c_str(), "0", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    // the server prints its port at once; a missing line fails the test
    if (!fgets(line, sizeof line, f)) {
      fclose(f);
      return false;
    }
    fclose(f);
    port_ = atoi(line + 5);
    return port_ > 0;
  }
  ~PyServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Runs `body` in a child process as bus service `service` (its own looper);
// killed by the destructor. Waits until the child's bus socket exists.
class FakeService {
 public:
  FakeService(unsigned service, std::function<void()> body) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
      body();
      _exit(0);
    }
    std::string sock = std::string(getenv("OMBRELIX_ROOT")) + "/ram/zlbus/" + std::to_string(service);
    for (int i = 0; i < 300 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  }
  ~FakeService() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Runs the loop until `done` holds or `ms` pass; false on time-out.
inline bool runUntil(zl::Looper& loop, const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.runner().runOnce(20);
  }
  return true;
}

}  // namespace qhttp_test
