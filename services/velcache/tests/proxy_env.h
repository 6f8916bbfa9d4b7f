// The web proxy under test: the real `velcache` in the test's own network
// namespace with a temporary runtime root, origins (the echo origin and
// nginx) in a second namespace over veth, the real `resolver` for names,
// bus commands through `zcon` and `curl` as the client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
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
#include "tests/support/tcp.h"

namespace vc {

using testsupport::readText;
using testsupport::writeText;
using testsupport::waitFor;

inline bool canConnect(const std::string& addr, int port) {
  return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/" + addr + "/" + std::to_string(port)}, 1000);
}

struct Result {
  int status = -1;
  std::string out;
};

class Env {
 public:
  static constexpr const char* kOrigin = netns::PeerNetns::kPeer4;  // 10.53.0.2
  static constexpr const char* kRouter = netns::PeerNetns::kLocal4;  // 10.53.0.1
  static const int kEchoPort = 8000;

  bool setUp() {
    if (!netns::isRoot() || netns::findProgram("curl").empty()) return false;
    if (!netns::enterOwnNetns()) return false;
    // A mount namespace of its own: the RAM cache's tmpfs goes with it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (!peer.start()) return false;
    char tmpl[] = "/tmp/velcache-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY");
    unsetenv("no_proxy");
    return true;
  }
  ~Env() {
    stopProxy();
    for (netns::Process& p : others) p.stop();
    if (!root.empty()) umount2((root + "/ram/velcache_cache").c_str(), MNT_DETACH);
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
  }

  std::string bin(const char* name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string log() const { return readText(root + "/velcache.log"); }

  // Starts the proxy and enables it on port 8080.
  void startProxy(bool enable = true) {
    unlink((root + "/velcache.log").c_str());
    proxy = netns::spawnIn(0, {bin("velcache")}, root + "/velcache.log");
    // A disk cache's tree may be rebuilt first: 4096 directories.
    ASSERT_TRUE(waitFor([&] { return log().find("run\n") != std::string::npos; }, 20000)) << log();
    if (!enable) return;
    int st = 0;
    std::string out = zcon({"96,1", "set", "bool:1=true"}, &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_TRUE(waitFor([&] { return canConnect("127.0.0.1", 8080); })) << log();
  }
  void stopProxy() {
    if (!proxy.running()) return;
    zcon({"96", "shutdown"});
    waitFor([&] { return !proxy.running(); }, 3000);
    proxy.stop();
  }

  std::string zcon(const std::vector<std::string>& args, int* status = nullptr, int timeoutMs = 8000) {
    std::vector<std::string> argv = {bin("zcon"), "--timeout", std::to_string(timeoutMs)};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = runCapture(argv, timeoutMs + 2000);
    if (status) *status = r.status;
    return r.out;
  }

  // Runs a program in this namespace; stdout and stderr together.
  Result runCapture(const std::vector<std::string>& argv, int timeoutMs = 15000) {
    std::string out = root + "/cmd.out";
    netns::Process p = netns::spawnIn(0, argv, out);
    Result r;
    for (int t = 0; t < timeoutMs && r.status < 0; t += 10) {
      int s = 0;
      if (waitpid(p.pid(), &s, WNOHANG) == p.pid()) {
        p.release();
        r.status = WIFEXITED(s) ? WEXITSTATUS(s) : 99;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    r.out = readText(out);
    return r;
  }

  // curl through the proxy; the body goes to stdout, -w text after it.
  Result curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {netns::findProgram("curl"), "-s", "-S", "-m", "10", "-x", "http://127.0.0.1:8080"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCapture(argv);
  }

  bool startEcho() {
    std::string py = netns::findProgram("python3");
    if (py.empty()) return false;
    others.push_back(peer.run({py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/echo_origin.py",
                               kOrigin, std::to_string(kEchoPort)},
                              root + "/echo.log"));
    return waitFor([&] { return peerCanConnect(kEchoPort); });
  }

  // nginx on the origin: /srv/ static files (keep-alive, ranges), /gz/
  // compressed on the fly (chunked), and TLS on 443 for tunnels. The
  // access log holds "connection-number request" lines.
  bool startNginx() {
    std::string nginx = netns::findProgram("nginx");
    std::string openssl = netns::findProgram("openssl");
    if (nginx.empty() || openssl.empty()) return false;
    std::string dir = root + "/nginx";
    www = dir + "/www";
    netns::runWait({"/bin/mkdir", "-p", www + "/srv", www + "/gz", dir + "/tmp"});
    if (!netns::runWait({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=origin", "-days", "2",
                         "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                        20000))
      return false;
    writeText(dir + "/nginx.conf",
              "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                  "  log_format peer '$connection $request';\n  access_log " + dir + "/access.log peer;\n"
                  "  client_body_temp_path " + dir + "/tmp;\n  proxy_temp_path " + dir + "/tmp;\n"
                  "  fastcgi_temp_path " + dir + "/tmp;\n  uwsgi_temp_path " + dir + "/tmp;\n"
                  "  scgi_temp_path " + dir + "/tmp;\n  keepalive_requests 1000;\n"
                  "  server { listen " + std::string(kOrigin) + ":80; root " + www + ";\n"
                  "    location /gz/ { gzip on; gzip_proxied any; gzip_types text/plain; gzip_min_length 1; default_type text/plain; } }\n"
                  "  server { listen " + std::string(kOrigin) + ":443 ssl; root " + www + ";\n"
                  "    ssl_certificate " + dir + "/cert.pem; ssl_certificate_key " + dir + "/key.pem; }\n}\n");
    others.push_back(peer.run({nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                              root + "/nginx.log"));
    nginxLog = dir + "/access.log";
    return waitFor([&] { return peerCanConnect(80) && peerCanConnect(443); });
  }

  // The cache tests' origin: answers files of `dir` (cache_origin.py).
  static const int kCachePort = 8001;
  bool startCacheOrigin(const std::string& dir) {
    std::string py = netns::findProgram("python3");
    if (py.empty()) return false;
    others.push_back(peer.run({py, std::string(OMB_SOURCE_DIR) + "/services/velcache/tests/peers/cache_origin.py",
                               kOrigin, std::to_string(kCachePort), dir},
                              root + "/cache_origin.log"));
    return waitFor([&] { return peerCanConnect(kCachePort); });
  }

  // The real DNS service with static entries NAME -> ADDR.
  bool startResolver(const std::vector<std::pair<std::string, std::string>>& entries) {
    others.push_back(netns::spawnIn(0, {bin("resolver")}, root + "/resolver.log"));
    if (!waitFor([&] { return readText(root + "/resolver.log").find("run\n") != std::string::npos; })) return false;
    for (const auto& e : entries) {
      int st = 0;
      zcon({"14,3", "add", "str:1=" + e.first, "ip:5=" + e.second}, &st);
      if (st != 0) return false;
    }
    return true;
  }

  bool peerCanConnect(int port) { return canConnect(kOrigin, port); }

  // Sends raw bytes to the proxy and reads until it closes (or 5 s).
  static std::string raw(const std::string& bytes, int port = 8080) {
    std::string got;
    if (!testsupport::loopbackExchange(port, bytes, &got)) return "connect failed";
    return got;
  }

  std::string root;
  std::string www;
  std::string nginxLog;
  netns::PeerNetns peer;
  netns::Process proxy;
  std::vector<netns::Process> others;
};

}  // namespace vc
