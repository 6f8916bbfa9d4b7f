// Kernel module loading: recorded, not performed.
#include <fcntl.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

int insmod(const string& path, const string& params) {
  if (path.empty()) return -1;
  string log = zl::rootPath("/ram/insmod.log");
  zl::ensureParentDirs(log.c_str());
  string line = path;
  line += ' ';
  line += params;
  line += '\n';
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  }
  return 0;
}
