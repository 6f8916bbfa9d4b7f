// A runtime root for bundlewright runs: the outside services played by
// faketable fixtures, the real logging service, stub programs at the fixed
// program paths, and the support file decoded with dqv_decode.py.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"
#include "tests/support/shell.h"

namespace bwt {

using testsupport::bin;
inline const std::string kDecoder = std::string(OMB_SOURCE_DIR) + "/tools/bundlewright/tests/dqv_decode.py";

using testsupport::readText;
using testsupport::shellOutput;

// Waits by the clock (a generous deadline) for a condition.
template <typename Pred>
inline bool waitUntil(Pred done, int ms = 30000) {
  struct timespec start, now;
  // The monotonic clock keeps the deadline right when the system time is changed. The condition is
  // tested before the time, so it is tried at least once even with ms = 0.
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800 =
    // 200 ms.
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > ms) return false;
    usleep(10000);
  }
}

// The same for a file to appear.
inline bool waitFile(const std::string& path, int ms = 30000) {
  return waitUntil([&] { return access(path.c_str(), F_OK) == 0; }, ms);
}

struct Section {
  std::string name;
  std::string content;
  bool truncated = false;
};

// Owns a temporary tree and the processes started in it. OMBRELIX_ROOT is set for the whole test
// process, so only one Env may live at a time: a second would take over the variable, and the
// first to go would unset it.
class Env {
 public:
  std::string root;

  Env() {
    char tmpl[] = "/tmp/bundlewright-XXXXXX";
    root = mkdtemp(tmpl);
    // mkdir() makes one level at a time, so parents must stand before their children. A test that
    // needs a deeper path has to create it before put().
    for (const char* d : {"/ram", "/rw", "/rw/logs", "/flash", "/zelu", "/zelu/etc", "/zelu/bin", "/zelu/store",
                          "/bin", "/pckg", "/pckg/ups", "/pckg/ups/zelu", "/pckg/ups/zelu/bin", "/var", "/var/cm",
                          "/out"})
      mkdir((root + d).c_str(), 0755);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    put("/zelu/etc/lognames", readText(std::string(OMB_SOURCE_DIR) + "/services/logservice/lognames"));
    symlink(bin("vossa").c_str(), (root + "/zelu/bin/vossa").c_str());
  }
  ~Env() {
    // The programs are stopped before the tree is removed, since they work in it and keep their
    // logs there.
    for (auto& p : procs_) p.stop();
    procs_.clear();
    unsetenv("OMBRELIX_ROOT");
    (void)!system(("rm -rf " + root).c_str());
  }

  void put(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    {
      // The inner scope closes the file, so the text is written out before the mode is set and
      // before a program reads it.
      std::ofstream f(root + rel, std::ios::binary | std::ios::trunc);
      f << text;
    }
    // The stream creates files without execute permission; stub() depends on this call to make its
    // scripts runnable.
    chmod((root + rel).c_str(), mode);
  }
  void stub(const std::string& rel, const std::string& script) { put(rel, script, 0755); }

  // A faketable process for one service.
  bool fake(unsigned service, const std::string& fixture) {
    std::string path = root + "/fixture" + std::to_string(service) + ".json";
    put("/fixture" + std::to_string(service) + ".json", fixture);
    procs_.push_back(netns::spawnIn(0, {"/usr/bin/env", "ZL_SERVICE=" + std::to_string(service), bin("faketable"),
                                        "--fixture", path},
                                    root + "/faketable" + std::to_string(service) + ".log"));
    // The service counts as up when its entry appears in the bus directory. False means that it
    // did not within 30 seconds, so callers should assert the result before they run the maker.
    return waitFile(root + "/ram/zlbus/" + std::to_string(service));
  }
  // Any other program of the runtime root (a device stand-in, say); it is
  // killed when the environment goes.
  void spawn(const std::vector<std::string>& argv, const std::string& log) {
    // Returns without waiting; a caller that depends on the program has to wait for a sign of it,
    // with waitFile() for instance.
    procs_.push_back(netns::spawnIn(0, argv, root + "/" + log));
  }
  bool logservice() {
    procs_.push_back(netns::spawnIn(0, {bin("logservice")}, root + "/logservice.log"));
    return waitFile(root + "/ram/zlbus/3");
  }

  // Runs bundlewright on <root>/out/diagout.dqv with extra environment and
  // shell redirections; its exit status.
  int make(const std::string& env = "", const std::string& redirect = "") {
    // env is put in unquoted, so it may hold several NAME=value pairs. redirect comes last, and as
    // the shell applies redirections from left to right it can replace the two before it.
    std::string cmd = "env OMBRELIX_ROOT=" + root + " " + env + " " + bin("bundlewright") + " " + root +
                      "/out/diagout.dqv > " + root + "/maker.out 2> " + root + "/maker.err " + redirect;
    int st = system(cmd.c_str());
    // -1 means that the command did not end by exiting, which no exit status can be mistaken for.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::vector<Section> sections(int* status = nullptr) {
    (void)!system(("rm -rf " + root + "/dec && mkdir " + root + "/dec").c_str());
    int st = -1;
    std::string lines =
        shellOutput("python3 " + kDecoder + " " + root + "/out/diagout.dqv --allow-truncated --dir " + root + "/dec", &st);
    if (status) *status = st;
    std::vector<Section> v;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      Section s;
      size_t n = line.find("\"name\": \"");
      size_t e = line.find('"', n + 9);
      s.name = line.substr(n + 9, e - n - 9);
      s.truncated = line.find("\"truncated\": true") != std::string::npos;
      s.content = readText(root + "/dec/" + std::to_string(v.size()));
      v.push_back(s);
    }
    return v;
  }

  // Returns the first section of that name, or null. The pointer refers into v and is good only as
  // long as that vector lives unchanged.
  static const Section* find(const std::vector<Section>& v, const std::string& name) {
    for (const Section& s : v)
      if (s.name == name) return &s;
    return nullptr;
  }

 private:
  std::vector<netns::Process> procs_;
};

}  // namespace bwt
