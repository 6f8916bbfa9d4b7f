/*
 * Counts starts in a small file: bumpStartCount decodes what it can read, adds one and hands the
 * bytes to replace, which swaps the new file in as a whole.
 */
#include "tools/startguard/start_counter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/string.h"
#include "platform/qmsg/root.h"

namespace sg {

namespace {

bool writeAll(int fd, const unsigned char* p, unsigned n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= unsigned(w);
  }
  return true;
}

bool replace(const string& path, const unsigned char bytes[8]) {
  string tmp = path + ".tmp";
  unlink(tmp.c_str());  // left by a run that was cut short
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The umask can narrow the mode given to open, so fchmod sets it exactly. The fsync has to come
  // before the rename, or a crash could leave the counter's name on data that never reached the
  // disk.
  bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, bytes, 8) && fsync(fd) == 0;
  // close stands first so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  string dir = path;
  int slash = dir.rfind('/');
  dir = slash > 0 ? dir.substr(0, unsigned(slash)) : string("/");
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace

uint64_t bumpStartCount() {
  string path = zl::rootPath("/rw/startcount");
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    unsigned have = 0;
    while (have < 8) {
      ssize_t n = read(fd, b + have, 8 - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += unsigned(n);
    }
    close(fd);
  }
  uint64_t count = 0;
  // Bytes 05 01 and six zeros give 261; the new count 262 goes back as 06 01 and six zeros.
  for (int i = 7; i >= 0; --i) count = (count << 8) | b[i];
  ++count;
  for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(count >> (8 * i));
  replace(path, b);
  return count;
}

}  // namespace sg
