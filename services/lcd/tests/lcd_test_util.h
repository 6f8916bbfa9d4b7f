// Helpers of the panel's tests: a temporary directory and running a
// program with its output.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/shell.h"

namespace lcdtest {

// A directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lcdtest.XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir() {
    if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; its standard output (and status in rc).
inline std::string run(const std::string& cmd, int* rc = nullptr) { return testsupport::shellOutput(cmd, rc); }

inline bool haveProgram(const std::string& name) {
  int rc = 0;
  run("command -v " + name + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

// The system's python3 (with PIL from the distribution).
inline std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace lcdtest
