// zcon: the console client of the bus.
//
//   zcon [options] PATH CMD [FIELD...]      send CMD with the fields, print the reply
//   zcon [options] PATH getall [FIELD...]   list a table, following the pages
//   zcon [options] PATH watch CODE [FIELD...]  subscribe (fields = filter), print notices
//   zcon [options] list                     the services running on the runtime root
// PATH: SERVICE or SERVICE,HANDLER (decimal or 0x hex); CMD and CODE: a
// number or a command name (get, set, getobj, setobj, getall, add, remove,
// move, getcount, notify, shutdown, ...). FIELD: see fieldparse.h.
// Options, anywhere on the line (no field or path starts with '-'): --json
// (JSON output), --sys (also print the routing fields), --timeout MS (per
// request, 6000), --limit N (STD_LIMIT of each page), --count N (watch: leave
// after N notices), --for S (watch: leave after S seconds), -h/--help.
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
#include "platform/console/help.h"
#include "platform/console/keynames.h"
#include "platform/console/printer.h"
#include "platform/console/servicelist.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/runner.h"

namespace {

void out(const string& s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

int usage(const char* why, const char* what = nullptr) {
  if (what)
    fprintf(stderr, "zcon: %s '%s'\n", why, what);
  else
    fprintf(stderr, "zcon: %s\n", why);
  fprintf(stderr, "%s(zcon --help lists the commands, field types and examples)\n", zcon::usageText());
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
  uint32_t code = zl::getErrno(reply);
  const char* name = zcon::errorName(code);
  string text = zl::getError(reply);
  fprintf(stderr, "zcon: error 0x%x%s%s%s%s\n", code, name ? " " : "", name ? name : "", text.empty() ? "" : ": ",
          text.c_str());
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
// `fixed` is the socket (or the socket directory) that must exist.
void pickRoot(const char* fixed) {
  if (getenv("OMBRELIX_ROOT")) return;
  struct stat st;
  if (stat(fixed, &st) == 0) return;
  char top[4096];
  ssize_t n = readlink("/proc/self/exe", top, sizeof top - 1);
  if (n <= 0) return;
  top[n] = 0;
  for (int up = 0; up < 3; ++up) {  // <top>/<build>/bin/zcon -> <top>
    char* slash = strrchr(top, '/');
    if (!slash) return;
    *slash = 0;
  }
  char root[4200], sock[4400];
  snprintf(root, sizeof root, "%s/run/root", top);
  snprintf(sock, sizeof sock, "%s%s", root, fixed);
  if (stat(sock, &st) == 0) setenv("OMBRELIX_ROOT", root, 1);
}

int listRunning(bool json) {
  pickRoot("/ram/zlbus");
  vector<zcon::RunningService> running;
  vector<unsigned> stale;
  if (!zcon::listServices(running, stale)) {
    fprintf(stderr, "zcon: no bus sockets in %s\n", zl::rootPath("/ram/zlbus").c_str());
    return 1;
  }
  out(zcon::formatServices(running, json));
  for (unsigned n : stale) fprintf(stderr, "zcon: %u: leftover socket, nothing listens\n", n);
  return 0;
}

struct Options {
  bool json = false;
  uint32_t timeout = 6000, limit = 0, count = 0, forSeconds = 0;
};

// Takes the options out of argv, wherever they stand; the other words go to
// `words` in order. Returns -1 to go on, else the exit code.
int readOptions(int argc, char** argv, Options& o, vector<const char*>& words) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      out(zcon::helpText());
      return 0;
    }
    if (strcmp(a, "--json") == 0 || strcmp(a, "--sys") == 0) {
      (a[2] == 'j' ? o.json : showSys) = true;
      continue;
    }
    uint32_t* target = strcmp(a, "--timeout") == 0 ? &o.timeout
                       : strcmp(a, "--limit") == 0 ? &o.limit
                       : strcmp(a, "--count") == 0 ? &o.count
                       : strcmp(a, "--for") == 0   ? &o.forSeconds
                                                   : nullptr;
    if (!target) return usage("unknown option", a);
    if (i + 1 >= argc || !parseNumber(argv[++i], *target)) return usage("bad value for", a);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  vector<const char*> words;
  int done = readOptions(argc, argv, opt, words);
  if (done >= 0) return done;
  const bool json = opt.json;
  const uint32_t timeout = opt.timeout, limit = opt.limit, count = opt.count, forSeconds = opt.forSeconds;
  if (!words.empty() && strcmp(words[0], "list") == 0) {
    if (words.size() > 1) return usage("list takes no arguments");
    return listRunning(json);
  }
  unsigned argn = unsigned(words.size());
  unsigned i = 0;
  if (argn < 2) return usage("missing PATH or CMD");
  vector<uint32_t> path;
  if (!parsePath(words[i], path)) return usage("bad path (SERVICE or SERVICE,HANDLER)", words[i]);
  const char* cmdArg = words[i + 1];
  i += 2;
  bool watch = strcmp(cmdArg, "watch") == 0;
  if (watch) {
    if (i >= argn) return usage("watch needs a notice code");
    cmdArg = words[i++];
  }
  uint32_t cmd;
  if (!zcon::commandByName(cmdArg, cmd) && !parseNumber(cmdArg, cmd)) return usage("unknown command", cmdArg);

  zl::message fields;
  for (; i < argn; ++i) {
    string err;
    if (!zcon::parseField(words[i], fields, err)) {
      fprintf(stderr, "zcon: %s: %s\n", words[i], err.c_str());
      return 2;
    }
  }

  // zcon is a client: never take the number of a service it was started near.
  unsetenv("ZL_SERVICE");
  char sock[48];
  snprintf(sock, sizeof sock, "/ram/zlbus/%u", path[0]);
  pickRoot(sock);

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
