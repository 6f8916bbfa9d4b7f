/*
 * Links the holds of nested requests into a list through gInnermost, and closes each request's
 * descriptor at the end unless takeFd claimed it.
 */
#include "platform/qmsg/fdhold.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"

namespace zl {

namespace {
// Holds nest with the calls that make them: innermost first.
FdHold* gInnermost = nullptr;
}  // namespace

FdHold::FdHold(const message& msg) {
  outer_ = gInnermost;
  gInnermost = this;
  const uint32_t* fd = msg.find(SYS_FD);
  struct stat st;
  if (!fd || fstat(int(*fd), &st) != 0) return;
  fd_ = int(*fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

FdHold::~FdHold() {
  // Searches the list, so removal does not depend on this hold being innermost.
  for (FdHold** p = &gInnermost; *p; p = &(*p)->outer_)
    if (*p == this) {
      *p = outer_;
      break;
    }
  struct stat st;
  if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) close(fd_);
}

int takeFd(const message& msg) {
  const uint32_t* fd = msg.find(SYS_FD);
  if (!fd) return -1;
  for (FdHold* h = gInnermost; h; h = h->outer_)
    if (h->fd_ == int(*fd)) {
      // Clearing the nearest matching hold makes its destructor skip the close, so ownership
      // passes to the caller.
      h->fd_ = -1;
      break;
    }
  return int(*fd);
}

}  // namespace zl
