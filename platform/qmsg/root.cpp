// The runtime root.
#include "platform/qmsg/root.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace zl {

string rootDir() {
  const char* r = getenv("OMBRELIX_ROOT");
  if (!r) return string();
  unsigned n = unsigned(strlen(r));
  while (n > 0 && r[n - 1] == '/') --n;  // "/" and "/x/" name the same roots as "" and "/x"
  return string(r, n);
}

string rootPath(const char* fixedPath) {
  if (!fixedPath) return string();
  if (fixedPath[0] != '/') return string(fixedPath);
  // With root "/x", "/ram/a" becomes "/x/ram/a"; fixedPath brings the separating slash itself.
  string p = rootDir();
  p += fixedPath;
  return p;
}

string rootPath(const string& fixedPath) { return rootPath(fixedPath.c_str()); }

static bool isDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureDirs(const char* realPath) {
  string p(realPath);
  while (p.size() > 1 && p.back() == '/') p.resize(p.size() - 1);
  // An empty path fails; an existing directory succeeds without any mkdir call.
  if (p.empty() || isDir(p.c_str())) return !p.empty();
  // Creates each prefix that ends before a slash, parents first: "/a/b" acts at i = 2 ("/a") and i
  // = 4 ("/a/b"). Starting at 1 skips the leading slash.
  for (unsigned i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    string part(p.data(), i);
    // EEXIST also comes back for a plain file, so the isDir check at the end decides the result.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return isDir(p.c_str());
}

bool ensureParentDirs(const char* realPath) {
  const char* slash = strrchr(realPath, '/');
  if (!slash) return true;  // relative name in the current directory
  if (slash == realPath) return true;
  string parent(realPath, unsigned(slash - realPath));
  return ensureDirs(parent.c_str());
}

}  // namespace zl
