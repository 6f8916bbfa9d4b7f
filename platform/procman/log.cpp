/*
 * Builds each prefixed line in a stack buffer and sends it to stderr with one write, cutting
 * overlong text.
 */
#include "platform/procman/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace procman {

void logLine(const char* fmt, ...) {
  char buf[1024];
  int n = snprintf(buf, sizeof buf, "procman: ");
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
  va_end(ap);
  if (m < 0) m = 0;
  // vsnprintf returns the untruncated length: a 2000-character message counts as 1013 here,
  // leaving room for the newline.
  size_t len = size_t(n) + (size_t(m) < sizeof buf - n - 1 ? size_t(m) : sizeof buf - n - 2);
  buf[len++] = '\n';
  ssize_t w = write(2, buf, len);
  (void)w;
}

}  // namespace procman
