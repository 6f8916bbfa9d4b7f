// Whole-file reads and crash-safe whole-file writes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/util.h"

namespace zl {

// An empty result stands for a missing file, a failed read or an empty file alike.
vector<unsigned char> readFile(const char* path) {
  vector<unsigned char> out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  // The size only reserves room; the loop reads until end of file, so a file that grows or reports
  // size 0 is still read whole.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  unsigned char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

vector<unsigned char> readFile(const string& path) { return readFile(path.c_str()); }

static bool writeAll(int fd, const unsigned char* p, size_t len) {
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Writes a temporary file beside the target and renames it over, so readers see either the old
// contents or the new; the process id keeps two processes' temporaries apart.
bool writeFile(const char* path, const void* data, unsigned len) {
  string tmp = str("%s.tmp%d", path, int(getpid()));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Synced before the rename, or a crash could leave the new name on missing data.
  bool ok = writeAll(fd, static_cast<const unsigned char*>(data), len) && fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  string dir(path);
  // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
  int slash = dir.rfind('/');
  dir = slash > 0 ? dir.substr(0, unsigned(slash)) : string(slash == 0 ? "/" : ".");
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

bool writeFile(const char* path, const vector<unsigned char>& bytes) {
  return writeFile(path, bytes.data(), unsigned(bytes.size()));
}
bool writeFile(const string& path, const vector<unsigned char>& bytes) { return writeFile(path.c_str(), bytes); }
bool writeFile(const string& path, const string& text) { return writeFile(path.c_str(), text.data(), text.size()); }

}  // namespace zl
