/*
 * Collects the bare names first, sorts them, and only then puts the directory in front, so the
 * order depends on names alone.
 */
#include "platform/qmsg/lsdir.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

namespace zl {

namespace {

// Compares bytes, not numbers or locale: "B" sorts before "a", and "10" before "9".
int byName(const void* a, const void* b) {
  return strcmp(static_cast<const string*>(a)->c_str(), static_cast<const string*>(b)->c_str());
}

}  // namespace

vector<string> lsdir(const string& dir) {
  vector<string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(string(e->d_name));
  }
  closedir(d);
  // Sort by name with an insertion sort over indexes: the listing is small.
  for (unsigned i = 1; i < names.size(); ++i) {
    for (unsigned j = i; j > 0 && byName(&names[j - 1], &names[j]) > 0; --j) {
      string t = names[j];
      names[j] = names[j - 1];
      names[j - 1] = t;
    }
  }
  string base = dir;
  // "/ram" gains a slash and "/ram/" keeps its one; testing empty() first keeps back() off an
  // empty string.
  if (base.empty() || base.back() != '/') base += '/';
  vector<string> out;
  for (const string& n : names) out.push_back(base + n);
  return out;
}

}  // namespace zl
