// Programs started on a runtime root of the test's own, in a network
// namespace of the test's choosing, and zcon run against them.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"

namespace testsupport {

typedef std::vector<std::pair<std::string, std::string>> EnvList;

// Starts argv on the runtime root `root` in the namespace of process
// `holder` (0: this one) as bus service `service` (nullptr: none), with the
// variables of `env` added; its output goes to logPath.
inline netns::Process spawnOnRoot(const std::string& root, pid_t holder, const std::vector<std::string>& argv,
                                  const std::string& logPath, const char* service, const EnvList& env = {}) {
  setenv("OMBRELIX_ROOT", root.c_str(), 1);
  setenv("ZL_NOLEAVE", "1", 1);
  if (service)
    setenv("ZL_SERVICE", service, 1);
  else
    unsetenv("ZL_SERVICE");
  for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
  netns::Process p = netns::spawnIn(holder, argv, logPath);
  for (const auto& e : env) unsetenv(e.first.c_str());
  unsetenv("ZL_SERVICE");
  return p;
}

// Runs zcon with `args` (each reply awaited up to 5 s) like spawnOnRoot(),
// its output into outPath, and waits up to 15 s for it to end (it is killed
// after that). `rc` gets its exit status (-1 when it did not end). Returns
// what it printed.
inline std::string zconOnRoot(const std::string& root, pid_t holder, const std::string& outPath,
                              const std::vector<std::string>& args, int* rc = nullptr, const char* as = nullptr) {
  std::vector<std::string> argv = {bin("zcon"), "--timeout", "5000"};
  argv.insert(argv.end(), args.begin(), args.end());
  netns::Process p = spawnOnRoot(root, holder, argv, outPath, as);
  int st = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(p.pid(), &st, WNOHANG) == p.pid()) {
      p.release();
      break;
    }
    usleep(10000);
  }
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return readText(outPath);
}

// Whether zcon, ending with status rc and printing `out`, got an answer
// that is no error.
inline bool zconAnswered(const std::string& out, int rc) {
  return rc == 0 && out.find("SYS_ERRNO") == std::string::npos;
}

// The STD_ID of an add's reply as zcon printed it; -1 when there is none.
inline int zconAddedId(const std::string& out) {
  size_t at = out.find("STD_ID u32 = ");
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + 13);
}

}  // namespace testsupport
