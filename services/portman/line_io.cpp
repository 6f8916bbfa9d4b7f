#include "services/portman/line_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/kstub/tty_lines.h"

namespace portman {

namespace {
uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
}  // namespace

int openLine(const string& path, unsigned* tookMs) {
  uint64_t t0 = nowMs();
  int fd = kstub::ttyOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int err = errno;
  if (tookMs) *tookMs = unsigned(nowMs() - t0);
  errno = err;
  return fd;
}

int getLines(int fd, const string& path, unsigned* bits) { return kstub::ttyLinesOf(fd, path.c_str(), bits); }

int raiseLines(int fd, const string& path, unsigned bits) {
  return kstub::ttyChangeLinesOf(fd, path.c_str(), bits, 0);
}

int dropLines(int fd, const string& path, unsigned bits) {
  return kstub::ttyChangeLinesOf(fd, path.c_str(), 0, bits);
}

int getCounters(int fd, const string& path, LineStatus& st) {
  return kstub::ttyCountersOf(fd, path.c_str(), st.counters);
}

bool readLineStatus(const string& path, LineStatus& st, string& why) {
  int fd = openLine(path, nullptr);
  if (fd < 0) {
    why = strerror(errno);
    fprintf(stderr, "Port::getConfig fd=%d: %s\n", fd, why.c_str());
    return false;
  }
  unsigned bits = 0;
  if (getLines(fd, path, &bits) == 0) st.lines = bits;
  getCounters(fd, path, st);
  fprintf(stderr, "Port::getConfig TIOCMGET->%u fd=%d\n", st.lines, fd);
  close(fd);
  return true;
}

}  // namespace portman
