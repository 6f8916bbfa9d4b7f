// Descriptors of the local side of a transfer: an owning holder, and the
// opening of a resolved path without following any link on the way, so that
// the file or directory checked at the start is the one used later, whatever
// is renamed or linked in its place meanwhile.
#pragma once

#include "core/string.h"

namespace fetch {

// A descriptor closed with its holder; it moves, never copies.
class OwnedFd {
 public:
  OwnedFd() {}
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `real`, an absolute path as realpath gives it (no links, no "." or
// ".."), walking its components from "/" with O_NOFOLLOW; the last with
// `flags` (O_NOFOLLOW and O_CLOEXEC added). A link anywhere on the way fails
// (ELOOP or ENOTDIR). -1 with errno set on failure.
int openRealPath(const string& real, int flags);

}  // namespace fetch
