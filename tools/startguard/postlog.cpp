/*
 * Appends an entry to the post-log with a loop that carries on after short writes.
 */
#include "tools/startguard/postlog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/string.h"
#include "platform/qmsg/root.h"

namespace sg {

void appendPostlog(const char* text) {
  string path = zl::rootPath("/flash/postlog");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = text;
  size_t n = strlen(text);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A failed write leaves the entry cut short; the caller is not told.
    if (w <= 0) break;
    p += w;
    n -= size_t(w);
  }
  close(fd);
}

}  // namespace sg
