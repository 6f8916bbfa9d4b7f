// One set of quick-setup mode 6 (every part of the router changed, 24
// writes into 12 services) against table stand-ins holding 1000 extra
// interfaces and 5000 addresses, request to last write confirmed, beside
// what a user would otherwise do: the same writes one by one with zcon,
// and a C++ client posting the same writes pipelined. Also the cold load
// (the first get, which loads the modes). Rounds: argv[1] (default 5).
//
//   build/bin/bench_brisconf_set [ROUNDS]
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/faketable/service.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/tests/router_stand_ins.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string bin(const char* name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }

// The network service's fixture with 1000 more interfaces (bonded ports,
// in no list) and 5000 addresses on them.
std::string bigNet() {
  std::string net = bristest::kNet;
  size_t at = net.find("{\"id\": 10,");
  net.insert(at, R"({"id": 100, "repeat": 1000, "u32:0x10001": 1, "u32:1016": 1, "str:0x10006": "slave{n}"},
    )");
  at = net.find("{\"id\": 1, \"ip:1\": \"10.0.0.1\"");
  net.insert(at, R"({"id": 100, "repeat": 5000, "count": "u32:10", "from": 100, "ip:1": "172.16.0.1", "ip:3": "255.255.0.0"},
    )");
  return net;
}

struct World {
  std::string root;
  std::vector<netns::Process> procs;

  World() {
    char tmpl[] = "/tmp/brisconf-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    netns::runWait({"/bin/mkdir", "-p", root + "/zelu/etc", root + "/zelu/store"});
    fake(20, bigNet());
    for (const bristest::Fake& f : bristest::kFakes) fake(f.service, f.fixture);
  }
  ~World() {
    for (auto& p : procs) p.stop();
    netns::runWait({"/bin/rm", "-rf", root});
  }
  bool waitBus(unsigned service) {
    return testsupport::waitFor([&] { return access((root + "/ram/zlbus/" + std::to_string(service)).c_str(), F_OK) == 0; },
                                20000);
  }
  void fake(unsigned service, const std::string& fixture) {
    std::string file = root + "/fake" + std::to_string(service) + ".json";
    testsupport::writeText(file, fixture);
    setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
    procs.push_back(netns::spawnIn(0, {bin("faketable"), "--fixture", file}, file + ".log"));
    unsetenv("ZL_SERVICE");
    if (!waitBus(service)) fprintf(stderr, "stand-in %u did not start\n", service);
  }
  void brisconf() {
    unsetenv("ZL_SERVICE");
    procs.push_back(netns::spawnIn(0, {bin("brisconf")}, root + "/brisconf.log"));
    waitBus(166);
  }
};

std::vector<unsigned> services() {
  std::vector<unsigned> s{20};
  for (const bristest::Fake& f : bristest::kFakes) s.push_back(f.service);
  return s;
}

// The write-log entries of every stand-in.
std::vector<zl::message> writeLog(zl::Handler& h) {
  std::vector<zl::message> all;
  for (unsigned s : services()) {
    zl::message q;
    q.set(SYS_TO, vector<uint32_t>{s});
    q.set(SYS_CMD, faketable::CMD_FT_WRITES);
    zl::message r = h.exchangeMessage(q, 10000);
    if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
      for (const zl::message& e : *log) all.push_back(e);
  }
  return all;
}

// The request a write-log entry stands for.
zl::message requestOf(const zl::message& entry) {
  zl::message req = entry.get(zl::message_id(4), zl::message());
  req.remove(SYS_POLICY);
  req.remove(SYS_IDENTITY);
  vector<uint32_t> path = entry.get(zl::u32_array_id(1), vector<uint32_t>());
  req.set(SYS_TO, path);
  req.set(SYS_CMD, entry.get(zl::u32_id(2), 0u));
  return req;
}

std::string escaped(const string& s) {
  std::string out;
  for (char c : std::string(s.c_str(), s.size())) {
    if (c == ',' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ipText(uint32_t a) {
  char b[INET_ADDRSTRLEN];
  in_addr x;
  x.s_addr = a;
  return inet_ntop(AF_INET, &x, b, sizeof b);
}

std::string valueText(const zl::field& f);

// A message as zcon's brace form.
std::string braces(const zl::message& m) {
  std::string s = "{";
  for (const zl::field& f : m) {
    if (s.size() > 1) s += ",";
    s += valueText(f);
  }
  return s + "}";
}

template <typename T, typename F>
std::string joinAll(const vector<T>& v, F each) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + each(v[i]);
  return s;
}

// One field as TYPE:KEY=VALUE.
std::string valueText(const zl::field& f) {
  std::string key = std::to_string(f.number()), text;
  switch (f.type()) {
    case zl::TYPE_BOOL: return "bool:" + key + "=" + (*f.as<zl::TYPE_BOOL>() ? "true" : "false");
    case zl::TYPE_U32: return "u32:" + key + "=" + std::to_string(*f.as<zl::TYPE_U32>());
    case zl::TYPE_U64: return "u64:" + key + "=" + std::to_string(*f.as<zl::TYPE_U64>());
    case zl::TYPE_BE32: return "ip:" + key + "=" + ipText(*f.as<zl::TYPE_BE32>());
    case zl::TYPE_STRING: return "str:" + key + "=" + escaped(*f.as<zl::TYPE_STRING>());
    case zl::TYPE_MESSAGE: return "msg:" + key + "=" + braces(*f.as<zl::TYPE_MESSAGE>());
    case zl::TYPE_ARRAY | zl::TYPE_U32:
      return "u32[]:" + key + "=" + joinAll(*f.as<zl::TYPE_ARRAY | zl::TYPE_U32>(), [](uint32_t v) { return std::to_string(v); });
    case zl::TYPE_ARRAY | zl::TYPE_BE32:
      return "ip[]:" + key + "=" + joinAll(*f.as<zl::TYPE_ARRAY | zl::TYPE_BE32>(), ipText);
    case zl::TYPE_ARRAY | zl::TYPE_MESSAGE:
      return "msg[]:" + key + "=" + joinAll(*f.as<zl::TYPE_ARRAY | zl::TYPE_MESSAGE>(), braces);
    default: return "";
  }
}

// zcon's arguments for one request.
std::vector<std::string> zconArgs(const zl::message& req) {
  vector<uint32_t> path = req.get(SYS_TO, vector<uint32_t>());
  std::vector<std::string> a{bin("zcon"), std::to_string(path[0]) + "," + std::to_string(path[1]),
                             std::to_string(req.get(SYS_CMD, 0u))};
  for (const zl::field& f : req)
    if (f.number() < 0xff0000) a.push_back(valueText(f));
  return a;
}

bool waitWrites(zl::Handler& h, size_t n, double* ms, Clock::time_point t0) {
  bool ok = testsupport::waitFor([&] { return writeLog(h).size() >= n; }, 30000);
  *ms = msSince(t0);
  return ok;
}

struct Figures {
  std::vector<double> cold, reply, set, zcon, pipelined;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = argc > 1 ? unsigned(atoi(argv[1])) : 5;
  Figures fig;
  std::vector<zl::message> writes;
  // Round 0 records the writes of the set; the others are timed.
  for (unsigned r = 0; r <= rounds; ++r) {
    // brisconf: request to last write confirmed.
    {
      World w;
      w.brisconf();
      zl::Looper loop;
      zl::Handler h;
      loop.addHandler(1, &h);
      zl::message get;
      get.set(SYS_TO, vector<uint32_t>{166, 6});
      get.set(SYS_CMD, CMD_GET);
      auto t0 = Clock::now();
      h.exchangeMessage(get, 30000);
      fig.cold.push_back(msSince(t0));
      // Let the modes go idle again, so the set loads them as a user's would.
      testsupport::waitFor([] { return false; }, 1500);
      zl::message set = bristest::routerSet();
      set.set(SYS_TO, vector<uint32_t>{166, 6});
      set.set(SYS_CMD, CMD_SET);
      t0 = Clock::now();
      zl::message reply = h.exchangeMessage(set, 30000);
      double replied = msSince(t0);
      if (zl::isError(reply)) fprintf(stderr, "set failed: %s\n", zl::getError(reply).c_str());
      if (writes.empty()) {
        testsupport::waitFor([] { return false; }, 1000);
        for (const zl::message& e : writeLog(h)) writes.push_back(requestOf(e));
      } else {
        double ms;
        if (!waitWrites(h, writes.size(), &ms, t0)) fprintf(stderr, "writes missing\n");
        fig.set.push_back(ms);
        fig.reply.push_back(replied);
      }
      loop.removeHandler(1);
    }
    if (r == 0) {
      if (writes.empty()) return 1;
      continue;
    }
    // zcon, one process per write.
    {
      World w;
      auto t0 = Clock::now();
      for (const zl::message& req : writes) netns::runWait(zconArgs(req));
      fig.zcon.push_back(msSince(t0));
    }
    // A C++ client posting the same writes pipelined.
    {
      World w;
      zl::Looper loop;
      zl::Handler h;
      loop.addHandler(1, &h);
      unsigned left = unsigned(writes.size());
      auto t0 = Clock::now();
      for (const zl::message& req : writes) h.postMessage(req, 30000, [&](const zl::message&) { --left; });
      testsupport::waitFor([&] {
        loop.runner().runOnce(1);
        return left == 0;
      }, 30000);
      fig.pipelined.push_back(msSince(t0));
      loop.removeHandler(1);
    }
  }
  printf("writes per set: %zu; rounds: %u; 1000 extra interfaces, 5000 addresses\n", writes.size(), rounds);
  printf("%-34s %10s\n", "", "median ms");
  printf("%-34s %10.1f\n", "brisconf set (to last write)", median(fig.set));
  printf("%-34s %10.1f\n", "brisconf set (to its reply)", median(fig.reply));
  printf("%-34s %10.1f\n", "zcon, one write at a time", median(fig.zcon));
  printf("%-34s %10.1f\n", "C++ client, writes pipelined", median(fig.pipelined));
  printf("%-34s %10.1f\n", "cold load (first get)", median(fig.cold));
  printf("zcon / brisconf: %.1fx   brisconf / pipelined: %.2fx\n", median(fig.zcon) / median(fig.set),
         median(fig.set) / median(fig.pipelined));
  return 0;
}
