/*
 * Works out which bus number the running program uses. Each source is tried in turn, and 0 from
 * one means "nothing here, try the next". The process id supplies the last one, so a number always
 * results.
 */
#include "platform/qmsg/services.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace zl {

namespace {

struct ServiceEntry {
  const char* program;
  unsigned service;
};

// Numbers below 160 other than these are the platform's own services.
const ServiceEntry kServices[] = {
    {"logservice", 3},  {"discovery", 10},  {"kestrad", 12},  {"resolver", 14},
    {"vossa", 19},      {"qorvel", 29},     {"snmp", 34},     {"portman", 52},
    {"ups", 54},        {"vossa-worker", 75}, {"velcache", 96}, {"fetch", 160},
    {"vrrp", 161},      {"upnp", 162},      {"quorrel", 163}, {"graphing", 164},
    {"packetgen", 165}, {"brisconf", 166},  {"lcd", 167},     {"vorlink", 168},
    {"procman", 169},   {"netstub", 20},
};

// Returns 0 for missing, malformed, zero or out-of-range text. The whole string must be a number:
// "12x" gives 0, and base 0 reads "0x10" as 16 but "010" as 8.
unsigned parseNumber(const char* s) {
  if (!s || !*s) return 0;
  char* end = nullptr;
  // strtoul does not reset errno on success, so an old error would look like an overflow.
  errno = 0;
  unsigned long v = strtoul(s, &end, 0);
  if (errno || !end || *end || v == 0 || v > 0xffffffffUL) return 0;
  return unsigned(v);
}

}  // namespace

unsigned serviceOfProgram(const char* name) {
  if (!name) return 0;
  const char* slash = strrchr(name, '/');
  if (slash) name = slash + 1;
  for (const ServiceEntry& e : kServices)
    if (strcmp(e.program, name) == 0) return e.service;
  return 0;
}

unsigned ownService() {
  // Not cached: a forked child without ZL_SERVICE gets its own number.
  unsigned s = parseNumber(getenv("ZL_SERVICE"));
  if (!s) s = serviceOfProgram(program_invocation_short_name);
  // Process 1234 gets 65536 + 1234 = 66770.
  if (!s) s = CLIENT_BASE + unsigned(getpid());
  return s;
}

}  // namespace zl
