// User file names -> file-system paths inside the user-file area.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace zl {

string userFileRoot() { return rootPath("/flash/rw/disk"); }

// True when path is base or lies below it.
static bool within(const char* path, const char* base) {
  size_t n = strlen(base);
  if (n == 1 && base[0] == '/') return true;
  return strncmp(path, base, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

}  // namespace zl

string lookupUserFile(const char* name) {
  if (!name || !*name || name[0] == '/') return string();
  // Rebuild the name from its components: "." and empty ones drop out,
  // ".." refuses.
  string rel;
  for (const char* p = name; *p;) {
    const char* e = strchr(p, '/');
    if (!e) e = p + strlen(p);
    unsigned n = unsigned(e - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return string();
    if (n > 0 && !(n == 1 && p[0] == '.')) {
      if (!rel.empty()) rel += '/';
      rel.append(p, n);
    }
    p = *e ? e + 1 : e;
  }
  if (rel.empty()) return string();

  string base = zl::userFileRoot();
  string path = base;
  path += '/';
  path += rel;

  // Symbolic links may point anywhere: the deepest part of the path that
  // exists must resolve inside the resolved user-file directory.
  char realBase[PATH_MAX];
  if (!realpath(base.c_str(), realBase)) return path;  // nothing exists below it yet
  string probe = path;
  for (;;) {
    char real[PATH_MAX];
    if (realpath(probe.c_str(), real)) return zl::within(real, realBase) ? path : string();
    struct stat st;
    if (lstat(probe.c_str(), &st) == 0) return string();  // dangling or unreadable link
    int slash = probe.rfind('/');
    if (slash <= int(base.size())) return path;
    probe.resize(unsigned(slash));
  }
}

string lookupUserFile(const string& name) {
  if (memchr(name.data(), 0, name.size())) return string();
  return lookupUserFile(name.c_str());
}
