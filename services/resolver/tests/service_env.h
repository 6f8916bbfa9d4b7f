// The DNS service under test: a temporary runtime root, the real `resolver`
// program in the test's own network namespace, bus commands through the
// console client `zcon`, and the HTTP peer for block lists and DoH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace svc {

using testsupport::readText;
using testsupport::writeText;
using testsupport::waitFor;

class Env {
 public:
  // Makes the root and enters a fresh network namespace; false: skip.
  bool setUp() {
    if (!netns::isRoot()) return false;
    if (!netns::enterOwnNetns()) return false;
    char tmpl[] = "/tmp/resolver-svc-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
    return true;
  }
  ~Env() {
    stop();
    peer.stop();
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
  }

  std::string bin(const char* name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string log() const { return readText(root + "/resolver.log"); }

  void start(bool noLeave = true) {
    if (noLeave)
      setenv("ZL_NOLEAVE", "1", 1);
    else
      unsetenv("ZL_NOLEAVE");
    unlink((root + "/resolver.log").c_str());
    proc = netns::spawnIn(0, {bin("resolver")}, root + "/resolver.log");
    ASSERT_TRUE(waitFor([&] { return log().find("run\n") != std::string::npos; })) << log();
  }
  // Stops through the bus, so the exit path (permanent data) runs.
  void stop() {
    if (!proc.running()) return;
    zcon({"14", "shutdown"});
    waitFor([&] { return !proc.running(); }, 3000);
    proc.stop();
  }

  // Runs zcon; returns its output (stdout and stderr) and sets status.
  std::string zcon(const std::vector<std::string>& args, int* status = nullptr) {
    std::string out = root + "/zcon.out";
    std::vector<std::string> argv = {bin("zcon"), "--timeout", "8000"};
    argv.insert(argv.end(), args.begin(), args.end());
    netns::Process p = netns::spawnIn(0, argv, out);
    int st = -1;
    for (int t = 0; t < 10000 && st < 0; t += 10) {
      int s = 0;
      if (waitpid(p.pid(), &s, WNOHANG) == p.pid()) {
        p.release();
        st = WIFEXITED(s) ? WEXITSTATUS(s) : 99;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (status) *status = st;
    return readText(out);
  }

  // Starts the HTTP peer on `port` serving `dir` (under the root).
  // With `cert` and `key` (PEM files) the peer speaks HTTPS.
  bool startPeer(int port, const std::string& cert = "", const std::string& key = "") {
    peerDir = root + "/peer";
    mkdir(peerDir.c_str(), 0755);
    listsDir = peerDir;
    std::string py = netns::findProgram("python3");
    if (py.empty()) return false;
    peer = netns::spawnIn(0, {py, std::string(OMB_SOURCE_DIR) + "/services/resolver/tests/peers/http_peer.py",
                              std::to_string(port), peerDir, cert, key},
                          root + "/peer.log");
    return waitFor([&] {
      return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, 1000);
    }, 5000);
  }
  // Starts nginx on 127.0.0.1:`port` serving `peerDir`/lists/ as /lists/,
  // with its own configuration and logs under the root; its access log
  // ("METHOD URI" lines) is the same requests log as the Python peer's.
  // False when nginx is not installed or does not start.
  bool startNginx(int port) {
    std::string nginx = netns::findProgram("nginx");
    if (nginx.empty()) return false;
    std::string dir = root + "/nginx";
    peerDir = dir + "/www";
    listsDir = peerDir + "/lists";
    netns::runWait({"/bin/mkdir", "-p", listsDir, dir + "/tmp"});
    writeText(dir + "/nginx.conf",
              "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                  "  log_format peer '$request_method $request_uri';\n  access_log " + dir +
                  "/www/requests.log peer;\n  client_body_temp_path " + dir + "/tmp;\n"
                  "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir +
                  "/www; location /lists/ { default_type text/plain; } }\n}\n");
    peer = netns::spawnIn(0, {nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                          root + "/peer.log");
    return waitFor([&] {
      return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, 1000);
    }, 5000);
  }
  // Where the running peer serves /lists/NAME from.
  std::string listPath(const std::string& name) const { return listsDir + "/" + name; }
  std::string peerRequests() const { return readText(peerDir + "/requests.log"); }

  std::string root;
  std::string peerDir;
  std::string listsDir;
  netns::Process proc;
  netns::Process peer;
};

inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace svc
