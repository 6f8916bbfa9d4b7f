// procman: starts the programs of a list on a runtime root, restarts the ones
// that die, and stops them all on SIGTERM or SIGINT.
//
//   procman --root <root> --bin <bindir> [--backoff FIRST:MAX:STABLE]
//           [--grace TERM:KILL] <listfile>
//
// Times are milliseconds: FIRST the first restart delay (1000), doubling up
// to MAX (30000), back to FIRST after a run of STABLE (60000); on stop,
// SIGTERM to the programs that ignored the bus shutdown after TERM (2000)
// and SIGKILL to any left after KILL (5000).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/procman/log.h"
#include "platform/procman/programlist.h"
#include "platform/procman/supervisor.h"

namespace {

int usage() {
  procman::logLine("usage: procman --root <root> --bin <bindir> [--backoff FIRST:MAX:STABLE] "
                   "[--grace TERM:KILL] <listfile>");
  return 2;
}

bool readFileText(const char* path, string& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) out += buf[i];
  }
  close(fd);
  return true;
}

// Parses "a:b[:c]" of decimal milliseconds into up to `count` values.
bool parseTimes(const char* s, unsigned* out, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    char* e = nullptr;
    if (*s < '0' || *s > '9') return false;
    unsigned long v = strtoul(s, &e, 10);
    if (v > 3600000UL) return false;
    out[i] = unsigned(v);
    if (i + 1 < count) {
      if (*e != ':') return false;
      s = e + 1;
    } else if (*e != 0) {
      return false;
    }
  }
  return true;
}

bool makeDirs(const char* path) {
  string p;
  for (const char* c = path; ; ++c) {
    if ((*c == '/' || *c == 0) && p.size() > 0) {
      if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (*c == 0) break;
    p += *c;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = nullptr;
  const char* bin = nullptr;
  const char* list = nullptr;
  procman::Timing timing;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool hasValue = i + 1 < argc;
    if (strcmp(a, "--root") == 0 && hasValue) {
      root = argv[++i];
    } else if (strcmp(a, "--bin") == 0 && hasValue) {
      bin = argv[++i];
    } else if (strcmp(a, "--backoff") == 0 && hasValue) {
      unsigned t[3];
      if (!parseTimes(argv[++i], t, 3) || t[0] == 0 || t[1] < t[0]) return usage();
      timing.firstBackoffMs = t[0];
      timing.maxBackoffMs = t[1];
      timing.stableMs = t[2];
    } else if (strcmp(a, "--grace") == 0 && hasValue) {
      unsigned t[2];
      if (!parseTimes(argv[++i], t, 2) || t[1] < t[0]) return usage();
      timing.termAfterMs = t[0];
      timing.killAfterMs = t[1];
    } else if (a[0] == '-' || list) {
      return usage();
    } else {
      list = a;
    }
  }
  if (!root || !bin || !list || root[0] == 0 || bin[0] == 0) return usage();

  if (!makeDirs(root)) {
    procman::logLine("cannot create the runtime root %s: %s", root, strerror(errno));
    return 1;
  }
  string text;
  if (!readFileText(list, text)) {
    procman::logLine("cannot read %s: %s", list, strerror(errno));
    return 1;
  }
  vector<string> errors;
  vector<procman::ProgramSpec> specs = procman::parseProgramList(text, errors);
  for (unsigned i = 0; i < errors.size(); ++i) procman::logLine("%s: %s", list, errors[i].c_str());

  procman::Supervisor sup{string(root), string(bin), timing};
  for (unsigned i = 0; i < specs.size(); ++i) sup.add(specs[i]);
  if (sup.count() == 0) procman::logLine("no program to start; waiting for a stop signal");
  return sup.run();
}
