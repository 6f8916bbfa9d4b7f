#include "services/portman/line_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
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
  kstub::ttyOpenDelay(path.c_str());
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // The clock calls below may change errno, so the open's value is kept and put back for the
  // caller.
  int err = errno;
  if (tookMs) *tookMs = unsigned(nowMs() - t0);
  errno = err;
  return fd;
}

int getLines(int fd, const string& path, unsigned* bits) {
  int v = 0;
  if (ioctl(fd, TIOCMGET, &v) == 0) {
    *bits = unsigned(v);
    return 0;
  }
  // Only these two codes mean that the driver lacks the call. Others, such as EIO, go back to the
  // caller with errno untouched.
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return kstub::ttyGetLines(path.c_str(), bits);
}

int raiseLines(int fd, const string& path, unsigned bits) {
  int v = int(bits);
  if (ioctl(fd, TIOCMBIS, &v) == 0) return 0;
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return kstub::ttyChangeLines(path.c_str(), bits, 0);
}

int dropLines(int fd, const string& path, unsigned bits) {
  int v = int(bits);
  if (ioctl(fd, TIOCMBIC, &v) == 0) return 0;
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return kstub::ttyChangeLines(path.c_str(), 0, bits);
}

int getCounters(int fd, const string& path, LineStatus& st) {
  serial_icounter_struct ic;
  memset(&ic, 0, sizeof ic);
  if (ioctl(fd, TIOCGICOUNT, &ic) == 0) {
    // The order here is the order of LineStatus::counters, which Port::save maps to consecutive
    // field numbers.
    uint32_t v[9] = {uint32_t(ic.cts), uint32_t(ic.dsr), uint32_t(ic.rng), uint32_t(ic.dcd), uint32_t(ic.frame),
                     uint32_t(ic.overrun), uint32_t(ic.parity), uint32_t(ic.brk), uint32_t(ic.buf_overrun)};
    memcpy(st.counters, v, sizeof v);
    return 0;
  }
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return kstub::ttyGetCounters(path.c_str(), st.counters);
}

bool readLineStatus(const string& path, LineStatus& st, string& why) {
  int fd = openLine(path, nullptr);
  if (fd < 0) {
    why = strerror(errno);
    fprintf(stderr, "Port::getConfig fd=%d: %s\n", fd, why.c_str());
    return false;
  }
  unsigned bits = 0;
  // When the lines cannot be read, st.lines keeps its earlier value; a fresh LineStatus then
  // reports 0.
  if (getLines(fd, path, &bits) == 0) st.lines = bits;
  getCounters(fd, path, st);
  fprintf(stderr, "Port::getConfig TIOCMGET->%u fd=%d\n", st.lines, fd);
  close(fd);
  return true;
}

}  // namespace portman
