// Running a shell command from a test and reading what it printed.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace testsupport {

// What `sh -c cmd` wrote to its standard output ("" when it could not
// start); `status` gets its exit code (-1 when it did not exit normally).
inline std::string shellOutput(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Runs `sh -c cmd` with its output dropped; true when it exits with 0.
inline bool shellOk(const std::string& cmd) {
  int status = -1;
  shellOutput("(" + cmd + ") >/dev/null 2>&1", &status);
  return status == 0;
}

}  // namespace testsupport
