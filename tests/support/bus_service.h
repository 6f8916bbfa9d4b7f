// A bus service forked from a test fixture, under a runtime root of its own:
// the child runs the service, this process joins the bus as another service
// once the child's socket is there.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qmsg/looper.h"
#include "tests/support/programs.h"

namespace testsupport {

// Makes a fresh runtime root from `tmpl` (a mkdtemp pattern) and points this
// process at it, forks the child that runs `child()` (which must not return),
// then names this process service `self` and waits up to waitMs for the bus
// socket of service `service`. Fails the test fatally when any step fails;
// call it under ASSERT_NO_FATAL_FAILURE. `root` and `pid` are set as soon as
// they exist, so stopBusService() cleans up after a failure too.
template <class F>
void startBusService(const char* tmpl, unsigned service, unsigned self, F child, int waitMs,
                     std::string& root, pid_t& pid) {
  std::vector<char> dir(tmpl, tmpl + strlen(tmpl) + 1);
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  root = dir.data();
  setenv("OMBRELIX_ROOT", root.c_str(), 1);
  setenv("ZL_NOLEAVE", "1", 1);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    _exit(0);
  }
  setenv("ZL_SERVICE", std::to_string(self).c_str(), 1);
  std::string sock = root + "/ram/zlbus/" + std::to_string(service);
  auto ms = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  };
  const long long end = ms() + waitMs;
  struct stat st;
  while (stat(sock.c_str(), &st) != 0) {
    ASSERT_LT(ms(), end) << "service " << service << " did not come up";
    usleep(2000);
  }
}

// Runs passes of the loop until cond() holds or ms pass; true when it holds.
template <class F>
bool pumpUntil(zl::Looper& loop, F cond, int ms = 3000) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long end = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 + ms;
  while (!cond()) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 > end) return false;
    loop.runner().runOnce(10);
  }
  return true;
}

// Kills the forked service and removes its runtime root.
inline void stopBusService(pid_t& pid, const std::string& root) {
  kill9(pid);
  if (root.empty()) return;
  ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace testsupport
