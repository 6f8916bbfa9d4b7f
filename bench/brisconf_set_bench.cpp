// One set of quick-setup mode 8 (the access point with a router: WAN
// address, LAN address and pool, radio name, key and guest network) against
// table stand-ins holding 1000 extra interfaces and 5000 addresses, request
// to last write confirmed, beside what a user would otherwise do: the same
// writes one by one with zcon, and a C++ client posting the same writes
// pipelined. Also the cold load of all 18 modes (the first get).
//
// The set is timed twice: on loaded modes (right after the get, as a page
// that shows the mode and then saves it) and cold (the modes unloaded, so
// the set loads them first). A write counts as confirmed when its stand-in
// has logged it (the log line is written before the reply leaves).
//
//   build/bin/bench_brisconf_set [ROUNDS [OTHER_BRISCONF]]
//
// OTHER_BRISCONF (a program named brisconf) is timed beside this build's in
// the same rounds, for a before/after comparison.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/faketable/service.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/brisconf/tests/router_stand_ins.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string bin(const char* name) { return std::string(OMB_BUILD_DIR) + "/bin/" + name; }

// The network service's fixture with the radio, 1000 more interfaces
// (bonded ports, in no list) and 5000 addresses on them.
std::string bigNet() {
  std::string net = bristest::kNet;
  size_t at = net.find("{\"id\": 10,");
  net.insert(at, std::string(bristest::kRadio5) + R"({"id": 100, "repeat": 1000, "u32:0x10001": 1, "u32:1016": 1, "str:0x10006": "slave{n}"},
    )");
  at = net.find("{\"id\": 1, \"ip:1\": \"10.0.0.1\"");
  net.insert(at, R"({"id": 100, "repeat": 5000, "count": "u32:10", "from": 100, "ip:1": "172.16.0.1", "ip:3": "255.255.0.0"},
    )");
  return net;
}

std::vector<unsigned> services() {
  std::vector<unsigned> s{20};
  for (const bristest::Fake& f : bristest::kFakes) s.push_back(f.service);
  s.push_back(88);
  s.push_back(138);
  return s;
}

// The stand-ins (each logging its writes to a file) and, when asked, one
// brisconf.
struct World {
  std::string root;
  std::vector<netns::Process> procs;
  int watch = -1;  // inotify on the write logs

  World() {
    char tmpl[] = "/tmp/brisconf-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    netns::runWait({"/bin/mkdir", "-p", root + "/zelu/etc", root + "/zelu/store"});
    testsupport::writeText(root + "/zelu/etc/packages", "wireless\n");
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    fake(20, bigNet());
    for (const bristest::Fake& f : bristest::kFakes) fake(f.service, f.fixture);
    fake(88, bristest::k88);
    fake(138, bristest::k138);
  }
  ~World() {
    for (auto& p : procs) p.stop();
    if (watch >= 0) close(watch);
    netns::runWait({"/bin/rm", "-rf", root});
  }
  bool waitBus(unsigned service) {
    return testsupport::waitFor([&] { return access((root + "/ram/zlbus/" + std::to_string(service)).c_str(), F_OK) == 0; },
                                20000);
  }
  std::string logOf(unsigned service) const { return root + "/writes" + std::to_string(service) + ".log"; }
  void fake(unsigned service, const std::string& fixture) {
    std::string file = root + "/fake" + std::to_string(service) + ".json";
    testsupport::writeText(file, fixture);
    setenv("ZL_SERVICE", std::to_string(service).c_str(), 1);
    procs.push_back(netns::spawnIn(0, {bin("faketable"), "--fixture", file, "--log", logOf(service)}, file + ".log"));
    unsetenv("ZL_SERVICE");
    if (!waitBus(service)) fprintf(stderr, "stand-in %u did not start\n", service);
    testsupport::waitFor([&] { return access(logOf(service).c_str(), F_OK) == 0; }, 20000);
    int wd = inotify_add_watch(watch, logOf(service).c_str(), IN_MODIFY);
    files[wd].path = logOf(service);
  }
  void brisconf(const std::string& program) {
    unsetenv("ZL_SERVICE");
    procs.push_back(netns::spawnIn(0, {program}, root + "/brisconf.log"));
    waitBus(166);
  }
  // Lines in every write log.
  size_t logged() const {
    size_t n = 0;
    for (unsigned s : services()) {
      std::string t = testsupport::readText(logOf(s));
      n += size_t(std::count(t.begin(), t.end(), '\n'));
    }
    return n;
  }
  // Reads the inotify events and counts the lines added to the logs they
  // name since the last call (one read of the new bytes per event).
  size_t newLines() {
    size_t n = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t got;
    while ((got = read(watch, buf, sizeof buf)) > 0)
      for (char* p = buf; p < buf + got;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        auto f = files.find(e->wd);
        if (f == files.end()) continue;
        int fd = open(f->second.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char chunk[8192];
        ssize_t r;
        while ((r = pread(fd, chunk, sizeof chunk, f->second.offset)) > 0) {
          f->second.offset += size_t(r);
          n += size_t(std::count(chunk, chunk + r, '\n'));
        }
        close(fd);
      }
    return n;
  }
  struct Log {
    std::string path;
    size_t offset = 0;
  };
  std::map<int, Log> files;  // by inotify watch
};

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

// Runs zcon as a shell would (fork, exec, wait for it to end); true when it
// exits 0 (the owner took the write).
bool runZcon(const std::vector<std::string>& args) {
  std::vector<char*> a;
  for (const std::string& x : args) a.push_back(const_cast<char*>(x.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The mode-8 set: a static WAN address, the LAN address (the pool is
// computed from it), the radio's name and key and a guest network.
zl::message mode8Set() {
  zl::message s;
  s.set(SYS_USER, "admin");
  s.set(zl::u32_id(2), 0u);
  s.set(zl::be32_id(3), bristest::ip("198.51.100.7"));
  s.set(zl::be32_id(10), bristest::ip("255.255.255.0"));
  s.set(zl::be32_id(5), bristest::ip("10.0.0.1"));
  s.set(zl::be32_id(11), bristest::ip("255.255.255.0"));
  s.set(zl::string_id(604), "home");
  s.set(zl::u32_id(601), 11u);
  s.set(zl::string_id(611), "hunter2-wifi-passphrase");
  s.set(zl::bool_id(630), true);
  s.set(zl::string_id(631), "visitors");
  s.set(SYS_TO, vector<uint32_t>{166, 8});
  s.set(SYS_CMD, CMD_SET);
  return s;
}

struct Series {
  std::vector<double> cold, reply, set, coldSet;
};

struct Figures {
  Series ours, other;
  std::vector<double> zcon, pipelined;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string spread(std::vector<double> v) {
  if (v.empty()) return "";
  std::sort(v.begin(), v.end());
  char b[64];
  snprintf(b, sizeof b, "%.1f-%.1f", v.front(), v.back());
  return b;
}

zl::message getOf(unsigned mode) {
  zl::message get;
  get.set(SYS_USER, "admin");
  get.set(SYS_TO, vector<uint32_t>{166, mode});
  get.set(SYS_CMD, CMD_GET);
  return get;
}

struct Timed {
  double reply = -1, writes = -1;
  zl::message answer;
};

// Posts `req` and follows both its reply and the stand-ins' write logs:
// the time to the reply and to the n-th new log line. Log lines that came
// before the post are counted first.
Timed timeRequest(World& w, zl::Looper& loop, zl::Handler& h, const zl::message& req, size_t n) {
  w.newLines();
  for (auto& f : w.files) f.second.offset = testsupport::readText(f.second.path).size();
  Timed t;
  size_t seen = 0;
  auto t0 = Clock::now();
  loop.runner().addSocket(w.watch, zl::ThinRunner::READ, [&](int, unsigned) {
    seen += w.newLines();
    if (t.writes < 0 && seen >= n) t.writes = msSince(t0);
  });
  h.postMessage(req, 30000, [&](const zl::message& r) {
    t.reply = msSince(t0);
    t.answer = r;
  });
  while ((t.reply < 0 || t.writes < 0) && msSince(t0) < 30000) loop.runner().runOnce(5);
  loop.runner().removeSocket(w.watch);
  return t;
}

// One brisconf: the cold load, a set on the loaded modes (recorded into
// `writes` when that is empty) and, in a second world, a set that loads
// the modes first.
bool timeBrisconf(const std::string& program, Series* fig, std::vector<zl::message>* writes) {
  bool recording = writes->empty();
  {
    World w;
    w.brisconf(program);
    zl::Looper loop;
    zl::Handler h;
    loop.addHandler(1, &h);
    auto t0 = Clock::now();
    zl::message got = h.exchangeMessage(getOf(8), 30000);
    double cold = msSince(t0);
    if (zl::isError(got)) fprintf(stderr, "get failed: %s\n", zl::getError(got).c_str());
    if (recording) {
      size_t before = w.logged();
      zl::message reply = h.exchangeMessage(mode8Set(), 30000);
      if (zl::isError(reply)) {
        fprintf(stderr, "set failed: %s\n", zl::getError(reply).c_str());
        return false;
      }
      // Every write of the set, once the logs stop growing.
      size_t n = 0;
      for (int still = 0; still < 5;) {
        testsupport::waitFor([] { return false; }, 200);
        size_t now = w.logged();
        still = now == n ? still + 1 : 0;
        n = now;
      }
      for (const zl::message& e : writeLog(h)) writes->push_back(requestOf(e));
      if (writes->size() != n - before) fprintf(stderr, "write logs disagree\n");
    } else {
      Timed t = timeRequest(w, loop, h, mode8Set(), writes->size());
      if (t.reply < 0 || zl::isError(t.answer)) fprintf(stderr, "set failed: %s\n", zl::getError(t.answer).c_str());
      if (t.writes < 0) {
        fprintf(stderr, "writes missing\n");
        return false;
      }
      fig->cold.push_back(cold);
      fig->reply.push_back(t.reply);
      fig->set.push_back(t.writes);
    }
    loop.removeHandler(1);
  }
  if (recording) return !writes->empty();
  {
    World w;
    w.brisconf(program);
    zl::Looper loop;
    zl::Handler h;
    loop.addHandler(1, &h);
    h.exchangeMessage(getOf(8), 30000);
    // Past the unload after a get: the set loads the modes again.
    testsupport::waitFor([] { return false; }, 1500);
    Timed t = timeRequest(w, loop, h, mode8Set(), writes->size());
    if (t.reply < 0 || zl::isError(t.answer)) fprintf(stderr, "cold set failed\n");
    if (t.writes >= 0) fig->coldSet.push_back(t.writes);
    loop.removeHandler(1);
  }
  return true;
}

void row(const char* what, const std::vector<double>& v) {
  if (!v.empty()) printf("%-44s %10.2f %14s\n", what, median(v), spread(v).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = argc > 1 ? unsigned(atoi(argv[1])) : 5;
  std::string other = argc > 2 ? argv[2] : "";
  Figures fig;
  std::vector<zl::message> writes;
  // The writes of the set, from this build's brisconf.
  if (!timeBrisconf(bin("brisconf"), &fig.ours, &writes)) return 1;
  for (unsigned r = 0; r < rounds; ++r) {
    if (!other.empty()) timeBrisconf(other, &fig.other, &writes);
    timeBrisconf(bin("brisconf"), &fig.ours, &writes);
    // zcon, one process per write, each waiting for its answer.
    {
      World w;
      auto t0 = Clock::now();
      for (const zl::message& req : writes)
        if (!runZcon(zconArgs(req))) fprintf(stderr, "zcon write failed\n");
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
      while (left > 0 && msSince(t0) < 30000) loop.runner().runOnce(1);
      fig.pipelined.push_back(msSince(t0));
      loop.removeHandler(1);
    }
  }
  printf("mode-8 set: %zu writes; %u rounds; 1000 extra interfaces, 5000 addresses\n", writes.size(), rounds);
  printf("%-44s %10s %14s\n", "", "median ms", "min-max");
  row("brisconf set, loaded modes (to last write)", fig.ours.set);
  row("brisconf set, loaded modes (to its reply)", fig.ours.reply);
  row("brisconf set, cold (to last write)", fig.ours.coldSet);
  row("brisconf cold load of 18 modes (first get)", fig.ours.cold);
  row("other: set, loaded modes (to last write)", fig.other.set);
  row("other: set, loaded modes (to its reply)", fig.other.reply);
  row("other: set, cold (to last write)", fig.other.coldSet);
  row("other: cold load of 18 modes (first get)", fig.other.cold);
  row("zcon, one write at a time", fig.zcon);
  row("C++ client, writes pipelined", fig.pipelined);
  double set = median(fig.ours.set), pipe = median(fig.pipelined);
  printf("zcon / brisconf: %.1fx   brisconf / pipelined: %.2fx\n", median(fig.zcon) / set, set / pipe);
  if (!fig.other.set.empty())
    printf("other: zcon / brisconf: %.1fx   brisconf / pipelined: %.2fx\n", median(fig.zcon) / median(fig.other.set),
           median(fig.other.set) / pipe);
  return 0;
}
