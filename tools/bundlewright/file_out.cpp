/*
 * Moves bytes from put through one fixed buffer to the descriptor. put calls flush only when the
 * buffer is full, so the tail stays in memory until the owner flushes.
 */
#include "tools/bundlewright/file_out.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace bw {

bool FileOut::flush() {
  if (broken_) return false;
  size_t done = 0;
  bool ok = true;
  while (done < fill_) {
    ssize_t n = write_ ? write_(fd_, buf_ + done, fill_ - done) : ::write(fd_, buf_ + done, fill_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      failed_ = true;
      break;
    }
    done += size_t(n);
  }
  if (done) {
    // Unwritten bytes move to the front, so the next attempt continues in order.
    memmove(buf_, buf_ + done, fill_ - done);
    fill_ -= done;
  }
  return ok;
}

bool FileOut::put(const void* data, size_t len) {
  if (broken_) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  bool ok = true;
  while (len) {
    if (fill_ == BUFFER) {
      if (!flush()) ok = false;
      // A failed flush may still have made room: 1000 of 4096 bytes written leaves 1000 free, and
      // put carries on but returns false.
      if (fill_ == BUFFER) {
        broken_ = true;
        failed_ = true;
        return false;
      }
    }
    size_t n = BUFFER - fill_;
    if (n > len) n = len;
    memcpy(buf_ + fill_, p, n);
    fill_ += n;
    p += n;
    len -= n;
  }
  return ok;
}

}  // namespace bw
