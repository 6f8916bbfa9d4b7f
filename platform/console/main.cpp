// zcon: the console client of the bus.
//
//   zcon [options] PATH CMD [FIELD...]      send CMD with the fields, print the reply
//   zcon [options] PATH getall [FIELD...]   list a table, following the pages
//   zcon [options] PATH watch CODE [FIELD...]  subscribe (fields = filter), print notices
// PATH: SERVICE or SERVICE,HANDLER (decimal or 0x hex); CMD and CODE: a
// number or a command name (get, set, getobj, setobj, getall, add, remove,
// move, getcount, notify, shutdown, ...). FIELD: see fieldparse.h.
// Options: --json (JSON output), --sys (also print the routing fields), --timeout MS (per request, 6000),
// --limit N (STD_LIMIT of each page), --count N (watch: leave after N
// notices), --for S (watch: leave after S seconds).
// Exit: 0 done, 1 error reply or no answer, 2 bad command line.
// Runtime root: $OMBRELIX_ROOT; when it is unset and the service has no bus
// socket on the real root, a zcon in <top>/<build>/bin uses <top>/run/root
// (where `./ombrelix run` starts the system) if the service listens there.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/console/fieldparse.h"
#include "platform/console/keynames.h"
#include "platform/console/printer.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"

namespace {

void out(const string& s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

int usage(const char* why) {
  fprintf(stderr, "zcon: %s\nusage: zcon [--json] [--timeout MS] [--limit N] [--count N] [--for S] "
                  "PATH CMD|getall|watch CODE [TYPE:KEY=VALUE...]\n", why);
  return 2;
}

bool parseNumber(const char* s, uint32_t& v) {
  if (!*s || *s == '-') return false;
  char* e = nullptr;
  unsigned long long n = strtoull(s, &e, 0);
  if (*e || n > 0xffffffffULL) return false;
  v = uint32_t(n);
  return true;
}

bool parsePath(const char* s, vector<uint32_t>& path) {
  string p(s);
  if (p.size() >= 2 && p[0] == '[' && p[p.size() - 1] == ']') p = p.substr(1, p.size() - 2);
  const char* c = p.c_str();
  while (true) {
    const char* comma = strchr(c, ',');
    string part = comma ? string(c, comma) : string(c);
    uint32_t v;
    if (!parseNumber(part.c_str(), v)) return false;
    path.push_back(v);
    if (!comma) break;
    c = comma + 1;
  }
  return path.size() >= 1 && path.size() <= 2;
}

bool showSys = false;

// Replies are shown without the routing fields unless --sys asks for them.
void printReply(const zl::message& in, bool json) {
  zl::message m = in;
  if (!showSys) {
    m.remove(SYS_TO);
    m.remove(SYS_FROM);
    m.remove(SYS_REQID);
    m.remove(SYS_POLICY);
    m.remove(zl::bool_id(0xff0004));
  }
  string s;
  if (json) {
    zcon::printJson(m, s);
    s += '\n';
  } else {
    zcon::printReadable(m, s);
  }
  out(s);
}

int reportError(const zl::message& reply, bool json) {
  fprintf(stderr, "zcon: error 0x%x: %s\n", reply.get(SYS_ERRNO, 0), zl::getError(reply).c_str());
  printReply(reply, json);
  return 1;
}

// Watches notices and prints them; leaves after `count` of them.
class Watcher : public zl::Looper {
 public:
  Watcher(uint32_t code, unsigned count, bool json) : code_(code), left_(count), json_(json) {}
  void handleCmd(const zl::message& msg, unsigned cmd) override {
    if (cmd != code_ || !msg.has(SYS_FROM) || msg.has(SYS_REQID)) {
      zl::Looper::handleCmd(msg, cmd);
      return;
    }
    printReply(msg, json_);
    if (!json_) out(string("\n"));
    if (left_ && --left_ == 0) leave();
  }

 private:
  uint32_t code_;
  unsigned left_;
  bool json_;
};

// See the header: the root of `./ombrelix run` when nothing says otherwise.
void pickRoot(unsigned service) {
  if (getenv("OMBRELIX_ROOT")) return;
  struct stat st;
  char sock[4400];
  snprintf(sock, sizeof sock, "/ram/zlbus/%u", service);
  if (stat(sock, &st) == 0) return;
  char top[4096];
  ssize_t n = readlink("/proc/self/exe", top, sizeof top - 1);
  if (n <= 0) return;
  top[n] = 0;
  for (int up = 0; up < 3; ++up) {  // <top>/<build>/bin/zcon -> <top>
    char* slash = strrchr(top, '/');
    if (!slash) return;
    *slash = 0;
  }
  char root[4200];
  snprintf(root, sizeof root, "%s/run/root", top);
  snprintf(sock, sizeof sock, "%s/ram/zlbus/%u", root, service);
  if (stat(sock, &st) == 0) setenv("OMBRELIX_ROOT", root, 1);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  uint32_t timeout = 6000, limit = 0, count = 0, forSeconds = 0;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--json") == 0 || strcmp(a, "--sys") == 0) {
      (a[2] == 'j' ? json : showSys) = true;
      continue;
    }
    uint32_t* target = strcmp(a, "--timeout") == 0 ? &timeout
                       : strcmp(a, "--limit") == 0 ? &limit
                       : strcmp(a, "--count") == 0 ? &count
                       : strcmp(a, "--for") == 0   ? &forSeconds
                                                   : nullptr;
    if (!target) return usage("unknown option");
    if (i + 1 >= argc || !parseNumber(argv[++i], *target)) return usage("bad option value");
  }
  if (argc - i < 2) return usage("missing PATH or CMD");
  vector<uint32_t> path;
  if (!parsePath(argv[i], path)) return usage("bad path (SERVICE or SERVICE,HANDLER)");
  const char* cmdArg = argv[i + 1];
  i += 2;
  bool watch = strcmp(cmdArg, "watch") == 0;
  if (watch) {
    if (i >= argc) return usage("watch needs a notice code");
    cmdArg = argv[i++];
  }
  uint32_t cmd;
  if (!zcon::commandByName(cmdArg, cmd) && !parseNumber(cmdArg, cmd)) return usage("unknown command");

  zl::message fields;
  for (; i < argc; ++i) {
    string err;
    if (!zcon::parseField(argv[i], fields, err)) {
      fprintf(stderr, "zcon: %s: %s\n", argv[i], err.c_str());
      return 2;
    }
  }

  // zcon is a client: never take the number of a service it was started near.
  unsetenv("ZL_SERVICE");
  pickRoot(path[0]);

  if (watch) {
    Watcher loop(cmd, count, json);
    zl::message sub;
    sub.set(SYS_TO, path);
    sub.set(SYS_CMD, uint32_t(CMD_SUBSCRIBE));
    sub.set(SYS_SUBCODE, cmd);
    sub.set(SYS_SUBFILTER, fields);
    zl::message r = loop.exchangeMessage(sub, timeout);
    if (zl::isError(r) && r.get(SYS_ERRNO, 0) != ERR_TIMEOUT) return reportError(r, json);
    fprintf(stderr, "zcon: watching code 0x%x\n", cmd);
    if (forSeconds) zl::getRunner()->addTimer(forSeconds * 100, [&loop] { loop.leave(); });
    loop.setupLeave(0);
    loop.run();
    return 0;
  }

  zl::Looper loop;
  zl::message req = fields;
  req.set(SYS_TO, path);
  if (cmd != CMD_GETALL) {
    zl::message reply = loop.exchangeCmd(req, cmd, timeout);
    if (zl::isError(reply)) return reportError(reply, json);
    printReply(reply, json);
    return 0;
  }

  // get-all: page by page while the reply carries a cookie.
  if (limit) req.set(STD_LIMIT, limit);
  string all = json ? string("[") : string();
  unsigned objects = 0;
  bool haveCookie = false;
  uint32_t lastCookie = 0;
  for (unsigned page = 0; page < 1000000; ++page) {
    zl::message reply = loop.exchangeCmd(req, CMD_GETALL, timeout);
    if (zl::isError(reply)) return reportError(reply, json);
    if (const vector<zl::message>* list = reply.find(STD_LIST)) {
      for (const zl::message& o : *list) {
        if (json) {
          if (objects) all += ',';
          zcon::printJson(o, all);
        } else {
          zcon::printReadable(o, all);
          all += '\n';
        }
        ++objects;
      }
    }
    if (!json) {
      out(all);
      all.clear();
    }
    uint32_t cookie = reply.get(STD_COOKIE, 0xffffffffu);
    if (!reply.has(STD_COOKIE) || cookie == 0xffffffffu) break;
    if (haveCookie && cookie == lastCookie) {
      fprintf(stderr, "zcon: the listing repeats cookie 0x%x, stopping\n", cookie);
      return 1;
    }
    haveCookie = true;
    lastCookie = cookie;
    req.set(STD_COOKIE, cookie);
  }
  if (json) {
    all += "]\n";
    out(all);
  }
  return 0;
}
