// A runtime root for startguard runs: directories, fixture files and stores,
// the program run over it, and the results read back.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/qmsg/devmode.h"
#include "platform/qmsg/store.h"

namespace sgt {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct Root {
  std::string dir;

  Root() {
    char tmpl[] = "/tmp/startguard-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* d : {"/ram", "/rw", "/flash", "/zelu", "/zelu/etc", "/zelu/store", "/zelu/store/net",
                          "/zelu/store/www", "/zelu/store/www/socks"})
      mkdir((dir + d).c_str(), 0755);
    setenv("OMBRELIX_ROOT", dir.c_str(), 1);
  }
  ~Root() {
    unsetenv("OMBRELIX_ROOT");
    (void)!system(("rm -rf " + dir).c_str());
  }
  void put(const std::string& rel, const std::string& text) {
    std::ofstream f(dir + rel, std::ios::binary | std::ios::trunc);
    f << text;
  }
  // Runs startguard; the exit status (-1 when it did not exit).
  int run(const std::string& env = "ZL_CPUID_HYPERVISOR=1") {
    std::string cmd = "env OMBRELIX_ROOT=" + dir + " " + env + " " + std::string(OMB_BUILD_DIR) +
                      "/bin/startguard > " + dir + "/out 2>&1";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string output() { return slurp(dir + "/out"); }
  zl::OMXMode value() { return zl::omxMode(); }
  std::string postlog() { return slurp(dir + "/flash/postlog"); }
};

}  // namespace sgt
