// The fetch tool under test: a temporary runtime root, the real `fetch`
// program in the test's own network namespace, the servers in a second
// namespace over veth (10.53.0.2 / fd53::2, from the DNS tests' namespace
// helper), and bus commands through the console client `zcon`.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/shell.h"

namespace ft {

using testsupport::readText;
using testsupport::writeText;
using testsupport::waitFor;

inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline bool sh(const std::string& cmd) { return testsupport::shellOk(cmd); }

// One reply of zcon: "NAME TYPE = VALUE" lines.
struct Reply {
  std::string text;
  int status = -1;
  // The value text of a field ("0x14", "STD_ID", "SYS_ERRSTR"), "" when absent.
  std::string field(const std::string& name) const {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
      size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 3);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    return std::string();
  }
  bool has(const std::string& name) const { return text.find("\n" + name + " ") != std::string::npos ||
                                                   text.compare(0, name.size() + 1, name + " ") == 0; }
  bool error() const { return has("SYS_ERRNO"); }
  std::string errstr() const { return field("SYS_ERRSTR"); }
};

class Env {
 public:
  // A fresh root and namespace (with the peer namespace when `peer`);
  // false: skip.
  bool setUp(bool withPeer = true, const std::string& existingRoot = "") {
    if (!netns::isRoot()) return false;
    if (existingRoot.empty()) {
      if (!netns::enterOwnNetns()) return false;
      char tmpl[] = "/tmp/fetch-test-XXXXXX";
      if (!mkdtemp(tmpl)) return false;
      root = tmpl;
      ownRoot = true;
    } else {
      root = existingRoot;
    }
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    if (withPeer && !peer.start()) return false;
    area = root + "/flash/rw/pckg";
    sh("mkdir -p " + area);
    return true;
  }
  ~Env() {
    stopFetch();
    for (netns::Process& p : servers) p.stop();
    peerProcs.clear();
    if (ownRoot && !root.empty()) netns::runWait({"/bin/rm", "-rf", root});
  }

  std::string bin(const char* name) const { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }
  std::string log() const { return readText(root + "/fetch.log"); }

  void startFetch() {
    unsetenv("ZL_SERVICE");
    setenv("ZL_NOLEAVE", "1", 1);
    unlink((root + "/fetch.log").c_str());
    proc = netns::spawnIn(0, {bin("fetch")}, root + "/fetch.log");
    ASSERT_TRUE(waitFor([&] { return fileExists(root + "/ram/zlbus/160"); })) << log();
  }
  void stopFetch() {
    if (!proc.running()) return;
    zcon({"160", "shutdown"});
    waitFor([&] { return !proc.running(); }, 3000);
    proc.stop();
  }

  Reply zcon(const std::vector<std::string>& args, int timeoutMs = 10000) {
    std::string out = root + "/zcon.out";
    std::vector<std::string> argv = {bin("zcon"), "--timeout", std::to_string(timeoutMs)};
    argv.insert(argv.end(), args.begin(), args.end());
    netns::Process p = netns::spawnIn(0, argv, out);
    Reply r;
    for (int t = 0; t < timeoutMs + 3000 && r.status < 0; t += 5) {
      int s = 0;
      if (waitpid(p.pid(), &s, WNOHANG) == p.pid()) {
        p.release();
        r.status = WIFEXITED(s) ? WEXITSTATUS(s) : 99;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    r.text = readText(out);
    return r;
  }

  // Command 1 (or another start command) with the fields; the task id, 0 on error.
  unsigned start(const std::vector<std::string>& fields, Reply* reply = nullptr, const std::string& cmd = "1") {
    std::vector<std::string> a = {"160", cmd};
    a.insert(a.end(), fields.begin(), fields.end());
    Reply r = zcon(a);
    if (reply) *reply = r;
    std::string id = r.field("STD_ID");
    return id.empty() ? 0 : unsigned(std::stoul(id));
  }
  Reply poll(unsigned id) { return zcon({"160", "3", "u32:STD_ID=" + std::to_string(id)}); }
  // Polls until the task is final.
  Reply waitFinal(unsigned id, int ms = 20000) {
    Reply r;
    waitFor([&] {
      r = poll(id);
      return r.has("STD_FINAL") || r.error();
    }, ms);
    return r;
  }
  Reply stop(unsigned id) { return zcon({"160", "2", "u32:STD_ID=" + std::to_string(id)}); }

  // A program in the peer namespace, output to <root>/<name>.log.
  void runInPeer(const std::string& name, const std::vector<std::string>& argv) {
    servers.push_back(peer.run(argv, root + "/" + name + ".log"));
  }
  bool waitPeerPort(int port, const std::string& addr = netns::PeerNetns::kPeer4) {
    return waitFor([&] {
      return netns::runWait({"/bin/bash", "-c", "exec 3<>/dev/tcp/" + addr + "/" + std::to_string(port)}, 1000);
    }, 5000);
  }

  // nginx in the peer namespace on port 80 (IPv4 and IPv6) serving
  // <root>/www, and on 443 with `cert`/`key` when given; `extra` goes into
  // the server block.
  bool startNginx(const std::string& extra = "", const std::string& cert = "", const std::string& key = "") {
    std::string nginx = netns::findProgram("nginx");
    if (nginx.empty()) return false;
    std::string dir = root + "/nginx";
    www = root + "/www";
    sh("mkdir -p " + dir + "/tmp " + www);
    std::string listen = "listen 10.53.0.2:80; listen [fd53::2]:80;";
    if (!cert.empty())
      listen += " listen 10.53.0.2:443 ssl; ssl_certificate " + cert + "; ssl_certificate_key " + key + ";";
    writeText(dir + "/nginx.conf",
              "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                  "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                  "  client_body_temp_path " + dir + "/tmp;\n  proxy_temp_path " + dir + "/tmp;\n"
                  "  fastcgi_temp_path " + dir + "/tmp;\n  uwsgi_temp_path " + dir + "/tmp;\n"
                  "  scgi_temp_path " + dir + "/tmp;\n  types { text/plain txt; }\n  default_type application/octet-stream;\n"
                  "  server { " + listen + " root " + www + ";\n" + extra + "\n  }\n}\n");
    runInPeer("nginx", {nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    return waitPeerPort(80);
  }

  // curl's copy of a URL, run in this namespace.
  std::string curl(const std::string& url, const std::vector<std::string>& opts = {}) {
    std::string out = root + "/curl.out";
    std::vector<std::string> argv = {netns::findProgram("curl"), "-s", "-g", "-o", out};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(url);
    netns::runWait(argv, 20000);
    return readText(out);
  }

  // wget's copy ("" without wget).
  std::string wget(const std::string& url) {
    std::string w = netns::findProgram("wget");
    if (w.empty()) return std::string();
    std::string out = root + "/wget.out";
    unlink(out.c_str());
    netns::runWait({w, "-q", "-O", out, url}, 20000);
    return readText(out);
  }

  std::string root, area, www;
  bool ownRoot = false;
  netns::PeerNetns peer;
  netns::Process proc;
  std::vector<netns::Process> servers;
  std::vector<netns::Process> peerProcs;
};

inline std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

}  // namespace ft
