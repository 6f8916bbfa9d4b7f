// Held bodies: filling a pipe from an object file, and sending it by
// reference through a scratch pipe.
#include "services/velcache/held_body.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const size_t PAGE = 4096;
// Room of the scratch pipe: the pages of the largest held body.
const int SCRATCH_SIZE = 256 * 1024;

unsigned heldCount = 0;

// Pipe capacity (a power of two pages) for len bytes starting at off.
int pipeSizeFor(uint64_t off, uint32_t len) {
  size_t pages = (size_t(off % PAGE) + len + PAGE - 1) / PAGE;
  size_t size = PAGE;
  while (size < pages * PAGE) size *= 2;
  return int(size);
}

}  // namespace

namespace held_body {

int hold(int fd, uint64_t off, uint32_t len) {
  if (len == 0 || len > MAX_LEN || heldCount >= MAX_HELD) return -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  bool ok = fcntl(p[1], F_SETPIPE_SZ, pipeSizeFor(off, len)) >= 0;
  loff_t at = loff_t(off);
  size_t left = len;
  while (ok && left > 0) {
    ssize_t n = splice(fd, &at, p[1], nullptr, left, SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left -= size_t(n);
  }
  close(p[1]);
  if (!ok) {
    close(p[0]);
    return -1;
  }
  ++heldCount;
  return p[0];
}

void drop(int pipeFd) {
  if (pipeFd < 0) return;
  close(pipeFd);
  --heldCount;
}

unsigned held() { return heldCount; }

}  // namespace held_body

HeldBodySender::~HeldBodySender() {
  closeScratch();
  if (null_ >= 0) close(null_);
}

void HeldBodySender::closeScratch() {
  for (int& fd : scratch_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool HeldBodySender::ready() {
  if (null_ < 0) null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_ < 0) return false;
  if (scratch_[0] >= 0) return true;
  if (pipe2(scratch_, O_CLOEXEC | O_NONBLOCK) != 0) {
    scratch_[0] = scratch_[1] = -1;
    return false;
  }
  if (fcntl(scratch_[1], F_SETPIPE_SZ, SCRATCH_SIZE) < SCRATCH_SIZE) {
    closeScratch();
    return false;
  }
  return true;
}

bool HeldBodySender::discard(size_t n) {
  while (n > 0) {
    ssize_t d = splice(scratch_[0], nullptr, null_, nullptr, n, SPLICE_F_NONBLOCK);
    if (d < 0 && errno == EINTR) continue;
    if (d <= 0) {
      // Whatever is left would go out with the next body.
      closeScratch();
      return false;
    }
    n -= size_t(d);
  }
  return true;
}

ssize_t HeldBodySender::send(int sock, int held, uint32_t len) {
  if (!ready()) return -2;
  ssize_t t;
  do t = tee(held, scratch_[1], len, SPLICE_F_NONBLOCK);
  while (t < 0 && errno == EINTR);
  if (t != ssize_t(len)) {
    if (t > 0) discard(size_t(t));
    return -2;
  }
  ssize_t n;
  do n = splice(scratch_[0], nullptr, sock, nullptr, len, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
  while (n < 0 && errno == EINTR);
  int err = errno;
  if (n == 0) {
    discard(len);
    return -2;
  }
  size_t rest = n > 0 ? len - size_t(n) : len;
  if (rest) discard(rest);
  if (n < 0) {
    // A page that left the file cannot be sent; the socket's own errors
    // are the caller's.
    if (err == ENODATA) return -2;
    errno = err;
    return -1;
  }
  return n;
}
