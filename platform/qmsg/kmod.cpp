// Kernel module loading and unloading: recorded; loading is performed only
// where $OMB_MODULE_DIR names the directory of the modules (the test guests).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace {

// Appends one line to the module log.
int recordModuleCall(const char* logPath, const string& line) {
  string log = zl::rootPath(logPath);
  zl::ensureParentDirs(log.c_str());
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  }
  return 0;
}

// True when the module is listed (one path a line) in the refusal file,
// the stand-in for a module that does not load or unload.
bool refused(const char* listPath, const string& module) {
  vector<unsigned char> all = zl::readFile(zl::rootPath(listPath));
  unsigned at = 0, n = unsigned(all.size());
  while (at < n) {
    unsigned end = at;
    while (end < n && all[end] != '\n') end++;
    if (end - at == module.size() && memcmp(all.data() + at, module.data(), end - at) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A module path stays below the module directory: relative, no ".." part.
bool insideModuleDir(const string& path) {
  if (path[0] == '/') return false;
  unsigned n = unsigned(path.size()), at = 0;
  while (at <= n) {
    unsigned end = at;
    while (end < n && path[end] != '/') end++;
    if (end - at == 2 && path[at] == '.' && path[at + 1] == '.') return false;
    at = end + 1;
  }
  return true;
}

// Loads dir/path with its parameters; a module that is already loaded counts
// as loaded.
int loadModule(const char* dir, const string& path, const string& params) {
  if (!insideModuleDir(path)) {
    errno = EINVAL;
    return -1;
  }
  string file = dir;
  file += '/';
  file += path;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long rc = syscall(SYS_finit_module, fd, params.c_str(), 0);
  int err = errno;
  close(fd);
  if (rc == 0 || err == EEXIST) return 0;
  errno = err;
  return -1;
}

}  // namespace

int insmod(const string& path, const string& params) {
  if (path.empty()) return -1;
  string line = path;
  line += ' ';
  line += params;
  line += '\n';
  recordModuleCall("/ram/insmod.log", line);
  if (refused("/ram/insmod.refuse", path)) {
    errno = ENOENT;
    return -1;
  }
  const char* dir = getenv("OMB_MODULE_DIR");
  if (dir && *dir) return loadModule(dir, path, params);
  return 0;
}

int rmmod(const string& path) {
  if (path.empty()) return -1;
  string line = path;
  line += '\n';
  recordModuleCall("/ram/rmmod.log", line);
  if (refused("/ram/rmmod.refuse", path)) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}
