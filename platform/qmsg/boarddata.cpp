/*
 * Answers questions about the device from small text files and one processor probe. The file
 * getters read their file whole through etcFile; getBootEnv and getDefconfParam then have it
 * scanned line by line by lookupKeyValue. No call keeps any state, so the order of calls does not
 * matter.
 */
#include "platform/qmsg/boarddata.h"

#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "core/vector.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace {

vector<unsigned char> etcFile(const char* name) {
  return zl::readFile(zl::rootPath(string("/zelu/etc/") + name));
}

string lookupIn(const char* file, const char* name, bool* present) {
  vector<unsigned char> raw = etcFile(file);
  return zl::lookupKeyValue(reinterpret_cast<const char*>(raw.data()), unsigned(raw.size()), name, present);
}

}  // namespace

string getBoardName() {
  vector<unsigned char> raw = etcFile("board");
  string name;
  for (unsigned char c : raw) {
    if (c == '\n' || c == '\r') break;
    name.push_back(char(c));
  }
  return name;
}

string getEnvBoardName() { return zl::getBootEnv("board_name"); }

string getDefconfParam(const char* key) { return lookupIn("defconf", key, nullptr); }

string getDefconfParam(const string& key) { return getDefconfParam(key.c_str()); }

uint64_t getHwOptions() {
  vector<unsigned char> raw = etcFile("hwoptions");
  string text(reinterpret_cast<const char*>(raw.data()), unsigned(raw.size()));
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // strtoull would take a sign and turn "-1" into the largest value, so the number has to start
  // with a digit.
  if (*p < '0' || *p > '9') return 0;
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, 0);
  return uint64_t(v);
}

namespace zl {

// Works by length, so text needs no null at its end. Names and values are not trimmed: "a =1" has
// the name "a ".
string lookupKeyValue(const char* text, unsigned len, const char* name, bool* present) {
  if (present) *present = false;
  unsigned nameLen = unsigned(strlen(name));
  unsigned i = 0;
  while (i < len) {
    unsigned start = i;
    while (i < len && text[i] != '\n') ++i;
    unsigned end = i;
    if (i < len) ++i;
    if (end > start && text[end - 1] == '\r') --end;
    if (end == start || text[start] == '#') continue;
    const char* eq = static_cast<const char*>(memchr(text + start, '=', end - start));
    if (!eq) continue;
    unsigned keyLen = unsigned(eq - (text + start));
    // Comparing lengths first keeps "board" from matching "board_name" and memcmp inside the name.
    if (keyLen != nameLen || memcmp(text + start, name, nameLen) != 0) continue;
    if (present) *present = true;
    // Later '=' signs belong to the value: "a=b=c" gives "b=c".
    return string(eq + 1, unsigned(text + end - (eq + 1)));
  }
  return string();
}

string getBootEnv(const char* name, bool* present) { return lookupIn("bootenv", name, present); }

bool cpuHypervisor() {
  // When the variable is set, the processor is not asked; a text other than "0" means yes.
  if (const char* forced = getenv("ZL_CPUID_HYPERVISOR")) return strcmp(forced, "0") != 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c >> 31) & 1u;
#else
  return false;
#endif
}

}  // namespace zl
