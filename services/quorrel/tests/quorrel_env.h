// Two peer-link routers for the end-to-end tests: the test process moves
// into a namespace of its own (side a, 10.53.0.1 / fd53::1) joined by veth
// to a second one (side b, 10.53.0.2 / fd53::2). Each side has its own
// runtime root with the certificate manager (the real vossa and its worker),
// the real kestrad, the stand-in script service [48] (faketable with
// fixtures/script48.json: install requests answered, removal notices taken,
// both written to its write log) and quorrel. Each side's vossa makes a self-signed certificate
// (certId); the other side's trust store gets it, so the connecting side's
// chain check passes. Bus commands go through zcon with the side's root.
//
//   qtest::Env env;            ASSERT_TRUE(env.setUp()) << env.why;
//   env.a.zcon({"163,2", "add", "msg:0x1101={u32:1=1,be32:3=10.53.0.0,u32:2=24}"});
//   env.b.startQuorrel();      env.b.fake48Log() ...
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/faketable/fields.h"
#include "platform/faketable/json.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "tests/support/fds.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/netns.h"

namespace qtest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

using testsupport::bin;
using testsupport::fromHex;
using testsupport::toHex;

// The value after "<key> = " on its line of zcon's output ("" when absent).
inline std::string field(const std::string& out, const std::string& key) { return testsupport::zconField(out, key); }

// Runs argv with extra NAME=value settings in the namespace of `holder`
// (0 = this one) and waits at most ms; stdout and stderr to `log`, stdin
// from /dev/null.
inline int runIn(pid_t holder, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& log, int ms = 20000) {
  pid_t pid = testsupport::spawnWithEnv(argv, env, log, false, holder);
  if (pid < 0) return -1;
  for (int t = 0; t < ms; t += 10) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// A program of one side, started with the side's settings; SIGKILLed by the
// destructor.
class Proc {
 public:
  Proc() = default;
  Proc(const Proc&) = delete;
  ~Proc() { kill9(); }
  bool start(pid_t holder, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log) {
    kill9();
    pid_ = testsupport::spawnWithEnv(argv, env, log, true, holder);
    return pid_ > 0;
  }
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The bus shutdown is not waited for: tests that need the exit path send it.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Side {
  std::string name;  // "a" or "b"
  std::string dir;   // test files of the side
  std::string root;  // its runtime root
  std::string addr4, addr6;
  pid_t holder = 0;  // namespace holder (0: the test process's)
  Proc vossa, worker, kestrad, fake48, quorrel;
  std::string certId;   // the side's certificate in its vossa
  std::string certHex;  // the certificate (DER) in hex
  std::string why;

  std::vector<std::string> envFor(unsigned service) const {
    return {"OMBRELIX_ROOT=" + root, "ZL_NOLEAVE=1", "ZL_SERVICE=" + std::to_string(service)};
  }
  std::string path(const std::string& fixed) const { return root + fixed; }
  std::string file(const std::string& n) const { return dir + "/" + n; }
  bool socketUp(unsigned service) const {
    struct stat st;
    return stat(path("/ram/zlbus/" + std::to_string(service)).c_str(), &st) == 0;
  }
  bool waitService(unsigned service, Proc& p, const std::string& log) {
    if (waitFor([&] { return socketUp(service) || !p.running(); }, 15000) && socketUp(service)) return true;
    why = name + ": service " + std::to_string(service) + " did not come up: " + readText(log);
    return false;
  }

  // zcon with the side's root; output (stdout and stderr).
  std::string zcon(std::vector<std::string> args, int* rc = nullptr) {
    args.insert(args.begin(), {bin("zcon"), "--timeout", "15000"});
    std::string out = file("zcon.out");
    int r = runIn(0, args, {"OMBRELIX_ROOT=" + root}, out);
    if (rc) *rc = r;
    return readText(out);
  }

  bool startBase() {
    std::string cmd = "mkdir -p '" + dir + "' '" + root + "/var/cm/hash_sha1' '" + root + "/ram' '" + root +
                      "/zelu/etc' && printf seed > '" + root + "/var/cm/seed'";
    if (system(cmd.c_str()) != 0) {
      why = "mkdir failed";
      return false;
    }
    std::string wl = file("worker.log"), vl = file("vossa.log"), kl = file("kestrad.log"), fl = file("fake48.log");
    if (!worker.start(holder, {bin("vossa-worker")}, envFor(75), wl) || !waitService(75, worker, wl)) return false;
    if (!vossa.start(holder, {bin("vossa")}, envFor(19), vl) || !waitService(19, vossa, vl)) return false;
    if (!makeCert()) return false;
    if (!kestrad.start(holder, {bin("kestrad")}, envFor(12), kl) || !waitService(12, kestrad, kl)) return false;
    std::string fixture = std::string(OMB_SOURCE_DIR) + "/services/quorrel/tests/fixtures/script48.json";
    if (!fake48.start(holder, {bin("faketable"), "--fixture", fixture, "--log", file("fake48-writes.log")}, envFor(48),
                      fl) ||
        !waitService(48, fake48, fl))
      return false;
    return true;
  }

  // A self-signed certificate made by the side's own vossa.
  bool makeCert() {
    std::string out = zcon({"19,1", "9", "str:STD_NAME=quorrel-" + name, "str:113=quorrel-" + name,
                            "u32:123=0x6d", "u32:103=415"});
    certId = field(out, "STD_ID u32");
    certHex = field(out, "0x81 raw");
    if (certId.empty() || certHex.empty()) {
      why = name + ": certificate not made: " + out;
      return false;
    }
    size_t sp = certId.find(' ');
    if (sp != std::string::npos) certId = certId.substr(0, sp);
    return true;
  }

  // Imports the other side's certificate as trusted.
  bool trust(const std::string& derHex) {
    std::string out = zcon({"19,1", "1", "str:STD_NAME=peer-of-" + name, "raw:129=" + derHex, "bool:12=true"});
    if (field(out, "STD_ID u32").empty()) {
      why = name + ": trust import failed: " + out;
      return false;
    }
    return true;
  }

  bool startQuorrel() {
    std::string ql = file("quorrel.log");
    unlink(path("/ram/zlbus/163").c_str());
    return quorrel.start(holder, {bin("quorrel")}, envFor(163), ql) && waitService(163, quorrel, ql);
  }
  void killQuorrel() { quorrel.kill9(); }

  std::string quorrelLog() const { return readText(dir + "/quorrel.log"); }
  // What [48] received, one line per event:
  //   install <bundle> <text length> <entry names, comma-separated>
  //   entry <bundle> <name>=<value>          (text as is, numbers in decimal)
  //   text <bundle> <text, \n written as \\n>
  //   removed <bundle>
  std::string fake48Log() const {
    std::string out;
    for (const Received& r : fake48Received()) {
      if (r.cmd == 0xfe001a) {
        out += "removed " + std::string(r.request.get(STD_NAME).c_str()) + "\n";
        continue;
      }
      std::string bundle = r.request.get(SYS_BUNDLE).c_str();
      std::string text = r.request.get(zl::string_id(0x65)).c_str();
      std::string names;
      vector<zl::message> entries = r.request.get(zl::message_array_id(0x450));
      for (const zl::message& e : entries) {
        if (!names.empty()) names += ",";
        names += e.get(zl::string_id(1)).c_str();
      }
      out += "install " + bundle + " " + std::to_string(text.size()) + " " + names + "\n";
      for (const zl::message& e : entries)
        out += "entry " + bundle + " " + e.get(zl::string_id(1)).c_str() + "=" + entryValue(e) + "\n";
      std::string shown;
      for (char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
      out += "text " + bundle + " " + shown + "\n";
    }
    return out;
  }
  // The answer [48] gives to install requests: "ok", "fail" (ERR_FAILED
  // "refused by test") or "stall" (none).
  void fake48Mode(const std::string& mode) {
    std::string answer = mode == "fail"    ? R"("refuse":"refused by test","error":"0xfe0006")"
                         : mode == "stall" ? R"("no_reply":true)"
                                           : R"("reply":{})";
    zcon({"48", "0xfa0001", R"(str:1={"name":"install","path":[48],"cmd":1,"log":true,)" + answer + "}"});
  }
  // Every install request the stand-in received (without its routing
  // fields), flattened.
  std::vector<std::string> installRequests() const {
    std::vector<std::string> out;
    for (const Received& r : fake48Received()) {
      if (r.cmd != 1) continue;
      vector<unsigned char> flat = r.request.flatten();
      out.push_back(std::string(flat.begin(), flat.end()));
    }
    return out;
  }

 private:
  struct Received {
    unsigned cmd;
    zl::message request;
  };
  // The requests [48]'s rules wrote to its write log, in order.
  std::vector<Received> fake48Received() const {
    std::vector<Received> out;
    std::string log = readText(file("fake48-writes.log"));
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      std::string line = log.substr(at, end - at);
      at = end + 1;
      faketable::JsonDoc doc;
      string err;
      zl::message req;
      uint64_t cmd = 0;
      int c, q;
      if (!doc.parse(line.data(), unsigned(line.size()), &err) || (c = doc.member(doc.root(), "cmd")) < 0 ||
          !faketable::jsonUnsigned(doc.node(c), 0xffffffffu, &cmd) || (q = doc.member(doc.root(), "request")) < 0 ||
          !faketable::jsonToMessage(doc, q, &req, &err)) {
        ADD_FAILURE() << "write log line: " << line << ": " << err.c_str();
        continue;
      }
      out.push_back(Received{unsigned(cmd), req});
    }
    return out;
  }
  static std::string entryValue(const zl::message& e) {
    if (const string* t = e.find(zl::string_id(4))) return t->c_str();
    if (const IPAddr6* a = e.find(zl::addr6_id(7))) return a->str(false).c_str();
    if (const uint32_t* n = e.find(zl::u32_id(3))) {
      if (e.get(zl::u32_id(2), 0u) == 4) {
        char b[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, n, b, sizeof b);
        return b;
      }
      return std::to_string(*n);
    }
    return std::string();
  }
};

class Env {
 public:
  Side a, b;
  netns::PeerNetns peer;
  std::string dir, why;

  Env() {
    char tmpl[] = "/tmp/quorrel-test-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Env() {
    for (Side* s : {&a, &b}) {
      s->quorrel.kill9();
      s->fake48.kill9();
      s->kestrad.kill9();
      s->vossa.kill9();
      s->worker.kill9();
    }
    if (!dir.empty() && !getenv("QUORREL_KEEP")) system(("rm -rf '" + dir + "'").c_str());
  }

  // Both sides up to the point where quorrel can start (startQuorrel starts
  // it on both unless `quorrels` is false).
  bool setUp(bool quorrels = true) {
    if (!netns::isRoot()) {
      why = "needs root";
      return false;
    }
    if (!netns::enterOwnNetns() || !peer.start()) {
      why = "namespaces";
      return false;
    }
    a.name = "a";
    b.name = "b";
    a.dir = dir + "/a";
    b.dir = dir + "/b";
    a.root = a.dir + "/root";
    b.root = b.dir + "/root";
    a.addr4 = netns::PeerNetns::kLocal4;
    b.addr4 = netns::PeerNetns::kPeer4;
    a.addr6 = netns::PeerNetns::kLocal6;
    b.addr6 = netns::PeerNetns::kPeer6;
    b.holder = peer.holder();
    for (Side* s : {&a, &b})
      if (!s->startBase()) {
        why = s->why;
        return false;
      }
    if (!a.trust(b.certHex) || !b.trust(a.certHex)) {
      why = a.why + b.why;
      return false;
    }
    if (quorrels)
      for (Side* s : {&a, &b})
        if (!s->startQuorrel()) {
          why = s->why;
          return false;
        }
    return true;
  }
};

// --- the independent python peer (tests/peer.py) ---

inline const char* pythonPath() { return "/usr/bin/python3"; }

// python3 with the TLS and Ed25519 modules the peer needs.
inline bool pythonPeerUsable() {
  return access(pythonPath(), X_OK) == 0 &&
         system("/usr/bin/python3 -c 'import OpenSSL, cryptography' >/dev/null 2>&1") == 0;
}

inline std::vector<std::string> peerArgv(const std::string& host, const std::string& kase, char seed,
                                         const std::string& serverKey) {
  return {pythonPath(), std::string(OMB_SOURCE_DIR) + "/services/quorrel/tests/peer.py", host, kase,
          std::string(64, seed), serverKey};
}

// The public key (hex) the side's quorrel made for itself at its first start.
inline std::string generatedKey(const Side& s) {
  std::string log = s.quorrelLog();
  size_t at = log.find("idGetDefaultLocal: generated ");
  return at == std::string::npos ? std::string() : log.substr(at + 29, 64);
}

using testsupport::openFds;

// How often `what` occurs in `text` from offset `from` on.
inline size_t countOf(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace qtest
