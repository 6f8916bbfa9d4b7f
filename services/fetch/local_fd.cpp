/*
 * Opens a path one component at a time, each relative to the descriptor of the directory before
 * it, which is then closed. errno is saved around those closes, so the caller sees the open's
 * error.
 */
#include "services/fetch/local_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace fetch {

void OwnedFd::reset(int fd) {
  // `fd` must not be the descriptor already held, which is closed here.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int openRealPath(const string& real, int flags) {
  if (real.empty() || real[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  unsigned i = 0;
  for (;;) {
    while (i < real.size() && real[i] == '/') ++i;
    unsigned start = i;
    while (i < real.size() && real[i] != '/') ++i;
    unsigned end = i;
    while (i < real.size() && real[i] == '/') ++i;
    if (start == end) {
      // "/" itself.
      if (flags == (O_PATH | O_DIRECTORY)) return dir;
      // An O_PATH descriptor cannot be read, so "/" is opened again with the caller's flags.
      int fd = ::openat(dir, ".", flags | O_CLOEXEC);
      int e = errno;
      ::close(dir);
      errno = e;
      return fd;
    }
    string name = real.substr(start, end - start);
    if (name == "." || name == "..") {
      ::close(dir);
      errno = EINVAL;
      return -1;
    }
    bool last = i >= real.size();
    // O_NOFOLLOW covers only the final component of a path, hence one call per component.
    int next = ::openat(dir, name.c_str(), last ? flags | O_NOFOLLOW | O_CLOEXEC
                                                : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    if (last) return next;
    dir = next;
  }
}

}  // namespace fetch
