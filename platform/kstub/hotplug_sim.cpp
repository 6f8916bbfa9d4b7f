// hotplugsim SCENARIO: the platform's USB serial notices for tests. Each
// line of the scenario file sends one notice (command 0xD0001) to the
// serial-port manager's root handler [52] and waits for its answer:
//
//   add    key=K dev=MAJ:MIN [alias=MODALIAS] [sys=PATH] [f6=T] [f7=T] [noreg] [announce]
//   remove key=K dev=MAJ:MIN
//   sleep  MS
//
// key is field 4, dev field 3, alias field 1, sys field 5, f6/f7 fields 6
// and 7, noreg field 8 = true, announce field 13 = true. '#' starts a
// comment. The answer of each notice is printed ("ok" or "error: TEXT");
// the exit status is 0 when every notice was answered.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <time.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace {

class Sender : public zl::Handler {};

bool parseDev(const char* v, uint64_t& out) {
  char* e = nullptr;
  unsigned long maj = strtoul(v, &e, 10);
  if (!e || *e != ':') return false;
  unsigned long min = strtoul(e + 1, &e, 10);
  if (*e) return false;
  out = uint64_t(makedev(unsigned(maj), unsigned(min)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hotplugsim SCENARIO\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "re");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  zl::Looper* loop = new zl::Looper();
  Sender* s = new Sender();
  loop->addHandler(1, s);
  int status = 0;
  char line[1024];
  unsigned lineNo = 0;
  while (fgets(line, sizeof line, f)) {
    ++lineNo;
    char* hash = strchr(line, '#');
    if (hash) *hash = 0;
    char* save = nullptr;
    char* word = strtok_r(line, " \t\r\n", &save);
    if (!word) continue;
    if (strcmp(word, "sleep") == 0) {
      char* ms = strtok_r(nullptr, " \t\r\n", &save);
      long v = ms ? strtol(ms, nullptr, 10) : 0;
      timespec ts{time_t(v / 1000), (v % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    bool add = strcmp(word, "add") == 0;
    if (!add && strcmp(word, "remove") != 0) {
      fprintf(stderr, "line %u: unknown word '%s'\n", lineNo, word);
      status = 2;
      break;
    }
    zl::message m;
    vector<uint32_t> to;
    to.push_back(52);
    m.set(SYS_TO, to);
    m.set(STD_REMOVED, add ? 0u : 1u);
    bool bad = false;
    while (char* kv = strtok_r(nullptr, " \t\r\n", &save)) {
      char* eq = strchr(kv, '=');
      const char* val = eq ? eq + 1 : "";
      if (eq) *eq = 0;
      uint64_t dev = 0;
      if (!strcmp(kv, "key")) m.set(zl::string_id(4), val);
      else if (!strcmp(kv, "dev") && parseDev(val, dev)) m.set(zl::u64_id(3), dev);
      else if (!strcmp(kv, "alias")) m.set(zl::string_id(1), val);
      else if (!strcmp(kv, "sys")) m.set(zl::string_id(5), val);
      else if (!strcmp(kv, "f6")) m.set(zl::string_id(6), val);
      else if (!strcmp(kv, "f7")) m.set(zl::string_id(7), val);
      else if (!strcmp(kv, "noreg")) m.set(zl::bool_id(8), true);
      else if (!strcmp(kv, "announce")) m.set(zl::bool_id(13), true);
      else bad = true;
    }
    if (bad) {
      fprintf(stderr, "line %u: bad field\n", lineNo);
      status = 2;
      break;
    }
    zl::message r = s->exchangeCmd(m, 0xd0001, 6000);
    if (zl::isError(r)) {
      printf("error: %s\n", zl::getError(r).c_str());
      if (r.get(SYS_ERRNO, 0u) == ERR_TIMEOUT || r.get(SYS_ERRNO, 0u) == ERR_NOPATH) status = 1;
    } else {
      printf("ok\n");
    }
    fflush(stdout);
  }
  fclose(f);
  loop->removeHandler(1);
  delete s;
  delete loop;
  return status;
}
