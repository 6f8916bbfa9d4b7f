/*
 * Judges path strings by comparing characters alone: one check keeps a path inside the file area,
 * the other spots names that hold secrets. Links are not followed here, so the caller must resolve
 * the path first.
 */
#include "platform/qmsg/userpath.h"

#include <string.h>

#include "platform/qmsg/root.h"

static string fileArea() { return zl::rootPath("/flash/rw/pckg"); }

bool verifyFullUserFilePath(const string& path) {
  string area = fileArea();
  if (path.size() < area.size() || memcmp(path.data(), area.data(), area.size()) != 0) return false;
  // A shared prefix is not enough: "<area>x" is a sibling of the area, so the end or a slash must
  // follow.
  if (path.size() > area.size() && path[area.size()] != '/') return false;
  // No "." or ".." component may follow.
  unsigned i = area.size();
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    unsigned start = i;
    while (i < path.size() && path[i] != '/') ++i;
    unsigned n = i - start;
    if ((n == 1 && path[start] == '.') || (n == 2 && path[start] == '.' && path[start + 1] == '.')) return false;
  }
  return true;
}

static bool endsWith(const string& s, const char* tail) {
  unsigned n = unsigned(strlen(tail));
  return s.size() >= n && memcmp(s.data() + s.size() - n, tail, n) == 0;
}

bool isSensitiveFile(const string& path) {
  string area = fileArea();
  unsigned i = 0;
  // Scanning starts after the area, so a dot directory in the area's own prefix does not mark
  // every file below it.
  if (path.size() >= area.size() && memcmp(path.data(), area.data(), area.size()) == 0) i = area.size();
  for (; i < path.size(); ++i)
    if (path[i] == '.' && (i == 0 || path[i - 1] == '/')) return true;
  return endsWith(path, ".key") || endsWith(path, ".p12") || endsWith(path, ".pfx");
}
