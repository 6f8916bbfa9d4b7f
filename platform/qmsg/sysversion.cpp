// The platform's version and the lookup of its fixed files.
#include <sys/stat.h>
#include <sys/utsname.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

string getOSVersion(string& arch, string& build) {
  struct utsname u;
  // On failure both outputs are emptied, so the caller never reads values left from before.
  if (uname(&u) != 0) {
    arch.clear();
    build.clear();
    return string("0");
  }
  arch = u.machine;
  build = u.version;
  return string(u.release);
}

namespace zl {

string findFile(const char* fixedPath, bool mustExist) {
  if (!fixedPath || !*fixedPath) return string();
  string path = rootPath(fixedPath);
  if (!mustExist) return path;
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes, while a directory gives the
  // empty string.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return string();
  return path;
}

}  // namespace zl
