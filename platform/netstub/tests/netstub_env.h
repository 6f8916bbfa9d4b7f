// The test set-up of netstub: this process in a fresh network namespace, a
// runtime root of its own, netstub started there, and a bus client (the real
// library) that sends requests and collects the notices it subscribed to.
// The kernel's view comes from `ip -d -s -j link` and `ip -j addr`.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/faketable/json.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/programs.h"
#include "tests/support/shell.h"

namespace nstest {

using testsupport::readText;
using testsupport::waitFor;
using testsupport::writeText;

const zl::u32_id IF_KIND(0x10001), IF_FLAGS(0x10003), IF_INDEX(0x10004), IF_MASTER(0x1001e), IF_MTU(0x10069);
const zl::string_id IF_NAME(0x10006);
const zl::raw_id IF_MAC(1001);
const zl::u32_array_id IF_MEMBERS(2001);
const zl::u64_id RX_BYTES(0x100fc), TX_BYTES(0x100fd), RX_PACKETS(0x100fe), TX_PACKETS(0x100ff);
const unsigned CODE_STATE = 0x10004;

using testsupport::bin;

// Output of a shell command.
inline std::string sh(const std::string& cmd) { return testsupport::shellOutput(cmd); }
inline bool run(const std::string& cmd) { return system(cmd.c_str()) == 0; }
// True when the kernel makes links of that kind here.
inline bool kernelHas(const std::string& kind) {
  bool ok = run("ip link add probe0 type " + kind + " >/dev/null 2>&1");
  run("ip link del probe0 >/dev/null 2>&1");
  return ok;
}

// One kernel link as `ip` shows it.
struct IpLink {
  unsigned index = 0;
  std::string name, kind, mac, master;
  unsigned mtu = 0;
  uint64_t rxBytes = 0, txBytes = 0, rxPackets = 0, txPackets = 0;
};

inline uint64_t num(const faketable::JsonDoc& d, int obj, const char* key) {
  int m = obj < 0 ? -1 : d.member(obj, key);
  uint64_t v = 0;
  if (m >= 0) faketable::jsonUnsigned(d.node(m), ~uint64_t(0), &v);
  return v;
}
inline std::string text(const faketable::JsonDoc& d, int obj, const char* key) {
  int m = obj < 0 ? -1 : d.member(obj, key);
  return m >= 0 ? std::string(d.node(m).text.c_str()) : std::string();
}

inline std::map<std::string, IpLink> ipLinks() {
  std::map<std::string, IpLink> out;
  std::string j = sh("ip -d -s -j link");
  faketable::JsonDoc d;
  string err;
  if (!d.parse(j.data(), unsigned(j.size()), &err)) return out;
  for (int i = d.node(0).first; i >= 0; i = d.node(i).next) {
    IpLink l;
    l.index = unsigned(num(d, i, "ifindex"));
    l.name = text(d, i, "ifname");
    l.mtu = unsigned(num(d, i, "mtu"));
    l.mac = text(d, i, "address");
    l.master = text(d, i, "master");
    int info = d.member(i, "linkinfo");
    l.kind = text(d, info, "info_kind");
    int st = d.member(i, "stats64");
    int rx = st < 0 ? -1 : d.member(st, "rx"), tx = st < 0 ? -1 : d.member(st, "tx");
    l.rxBytes = num(d, rx, "bytes");
    l.rxPackets = num(d, rx, "packets");
    l.txBytes = num(d, tx, "bytes");
    l.txPackets = num(d, tx, "packets");
    out[l.name] = l;
  }
  return out;
}

inline std::string macText(const vector<unsigned char>* b) {
  std::string s;
  if (!b) return s;
  char x[4];
  for (size_t i = 0; i < b->size(); ++i) {
    snprintf(x, sizeof x, i ? ":%02x" : "%02x", (*b)[i]);
    s += x;
  }
  return s;
}

// A bus client that keeps every notice it gets.
class Client : public zl::Handler {
 public:
  void handleCmd(const zl::message& msg, unsigned cmd) override {
    if (!msg.has(SYS_REQID)) {
      notices.push_back(msg);
      return;
    }
    zl::Handler::handleCmd(msg, cmd);
  }
  std::vector<zl::message> notices;
};

class Env {
 public:
  ~Env() { tearDown(); }

  // A fresh root and namespace; false: skip (not root).
  bool setUp() {
    if (!netns::isRoot() || !netns::enterOwnNetns()) return false;
    char tmpl[] = "/tmp/netstub-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    unsetenv("ZL_SERVICE");
    mkdir((root + "/zelu").c_str(), 0755);
    mkdir((root + "/zelu/etc").c_str(), 0755);
    loop = new zl::Looper;
    loop->addHandler(1, &client);
    return true;
  }
  void tearDown() {
    stop();
    if (loop) {
      loop->removeHandler(1);
      delete loop;
      loop = nullptr;
    }
    if (!root.empty()) netns::runWait({"/bin/rm", "-rf", root});
    root.clear();
  }

  // Starts netstub (prefix: e.g. {"setpriv", ...} to run it as another user).
  void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(bin("netstub"));
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("ZL_SERVICE", "20", 1);
    proc = netns::spawnIn(0, argv, root + "/netstub.log");
    unsetenv("ZL_SERVICE");
    ASSERT_TRUE(waitFor([&] { return access((root + "/ram/zlbus/20").c_str(), F_OK) == 0; }, 20000)) << log();
    ASSERT_TRUE(waitFor([&] { return log().find("netstub up") != std::string::npos; }, 20000)) << log();
    // The first request after a restart may meet the old connection's end.
    ASSERT_TRUE(waitFor([&] { return !zl::isError(request({20, 17}, CMD_GET, zl::message(), 5000)); }, 20000));
  }
  void stop() {
    if (!proc.running()) return;
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>{20});
    m.set(SYS_CMD, uint32_t(CMD_SHUTDOWN));
    client.exchangeMessage(m, 5000);
    waitFor([&] { return !proc.running(); }, 10000);
    proc.stop();
  }
  std::string log() const { return readText(root + "/netstub.log"); }

  zl::message request(const vector<uint32_t>& path, unsigned cmd, zl::message m = zl::message(),
                      unsigned timeoutMs = 20000) {
    m.set(SYS_TO, path);
    m.set(SYS_CMD, uint32_t(cmd));
    return client.exchangeMessage(m, timeoutMs);
  }
  // Every record of a table, page by page; false on an error reply.
  bool getAll(const vector<uint32_t>& path, std::vector<zl::message>& out, zl::message tmpl = zl::message(),
              unsigned limit = 0, unsigned* pages = nullptr) {
    out.clear();
    unsigned n = 0;
    for (;;) {
      zl::message req = tmpl;
      if (limit) req.set(STD_LIMIT, limit);
      zl::message r = request(path, CMD_GETALL, req);
      if (zl::isError(r) || r.empty()) return false;
      ++n;
      if (const vector<zl::message>* l = r.find(STD_LIST))
        for (const zl::message& m : *l) out.push_back(m);
      if (!r.has(STD_COOKIE)) break;
      tmpl.set(STD_COOKIE, r.get(STD_COOKIE, 0u));
      if (n > 100000) return false;
    }
    if (pages) *pages = n;
    return true;
  }
  std::map<std::string, zl::message> linksByName() {
    std::vector<zl::message> all;
    getAll({20, 0}, all);
    std::map<std::string, zl::message> out;
    for (const zl::message& m : all) out[m.get(IF_NAME, string()).c_str()] = m;
    return out;
  }
  // Serves the client's socket until pred holds (or ms pass).
  template <class P>
  bool pumpUntil(P pred, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (pred()) return true;
      loop->runner().runOnce(20);
    }
    return pred();
  }
  void pump(int ms) {
    pumpUntil([] { return false; }, ms);
  }
  // The client's notices of `code` about record `id`.
  unsigned noticesOf(unsigned code, unsigned id) const {
    unsigned n = 0;
    for (const zl::message& m : client.notices) {
      if (m.get(SYS_CMD, 0u) != code) continue;
      if (code == CMD_NOTIFY) {
        if (const vector<zl::message>* l = m.find(STD_LIST))
          for (const zl::message& o : *l) n += o.get(STD_ID, 0u) == id;
      } else {
        n += m.get(STD_ID, 0u) == id;
      }
    }
    return n;
  }

  std::string root;
  zl::Looper* loop = nullptr;
  Client client;
  netns::Process proc;
};

}  // namespace nstest
