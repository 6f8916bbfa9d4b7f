/*
 * Prints one line for each entry below the store directory. The tree walk fills a list through a
 * pointer at file level, as its callback has no context argument; the list is then stripped of the
 * runtime root, sorted and printed.
 */
#include "services/vossa/store/dump.h"

#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/iostream.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/root.h"

namespace vossa {

namespace {

vector<string>* gEntries = nullptr;

int collect(const char* path, const struct stat*, int, struct FTW* ftw) {
  // Level 0 is the start directory itself, which gets no line.
  if (ftw->level > 0) gEntries->push_back(string(path));
  return 0;
}

}  // namespace

int dumpStore() {
  string root = zl::rootDir();
  string top = zl::rootPath("/var/cm");
  vector<string> entries;
  gEntries = &entries;
  // FTW_PHYS reports links as entries and does not follow them.
  nftw(top.c_str(), collect, 16, FTW_PHYS);
  gEntries = nullptr;
  // Paths as the system names them, without the runtime root.
  for (string& e : entries) e = string(e, root.size());
  std::sort(entries.begin(), entries.end(), [](const string& a, const string& b) { return a.compare(b) < 0; });
  for (const string& e : entries) {
    // The first 8 characters are "/var/cm/".
    cout << string(e, 8);
    string real = root + e;
    if (e.find("/var/cm/hash_sha1/") == 0) {
      char target[PATH_MAX];
      if (realpath(real.c_str(), target)) {
        string t(target);
        if (!root.empty() && t.compare(0, root.size(), root.data(), root.size()) == 0) t = string(t, root.size());
        cout << " -> " << t;
      }
    }
    struct stat st;
    long long size = stat(real.c_str(), &st) == 0 ? (long long)st.st_size : 0;
    cout << " - " << size << endl;
  }
  return 0;
}

}  // namespace vossa
