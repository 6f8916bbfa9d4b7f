/*
 * Parses the package list afresh for each question, and each lookup compares names against that
 * parsed list.
 */
#include "platform/qmsg/packages.h"

#include <string.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace zl {

vector<string> installedPackages() {
  vector<unsigned char> raw = readFile(rootPath("/zelu/etc/packages"));
  vector<string> out;
  unsigned i = 0, n = unsigned(raw.size());
  const char* t = reinterpret_cast<const char*>(raw.data());
  while (i < n) {
    while (i < n && (t[i] == ' ' || t[i] == '\t')) ++i;
    unsigned start = i;
    while (i < n && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r') ++i;
    // A line "foo 1.2" adds "foo"; on a blank line i has not moved from start, so nothing is
    // added.
    if (i > start && t[start] != '#') out.push_back(string(t + start, i - start));
    while (i < n && t[i] != '\n') ++i;
    if (i < n) ++i;
  }
  return out;
}

bool hasPackage(const char* name) {
  if (!name || !*name) return false;
  vector<string> list = installedPackages();
  // The size is compared first, so memcmp stays within both names and a mere prefix does not
  // match.
  for (const string& p : list)
    if (p.size() == strlen(name) && memcmp(p.data(), name, p.size()) == 0) return true;
  return false;
}

bool hasPackage(const string& name) { return hasPackage(name.c_str()); }

bool hasOptionPackage() { return hasPackage("option"); }

}  // namespace zl
