/*
 * Answers open, modem-line and counter calls for serial paths whose driver cannot. Calls that take
 * a descriptor ask the driver first and turn to the path's state file only on ENOTTY or EINVAL;
 * the path-only calls go straight to the file. Each call reads the file into a fresh TtyState, so
 * nothing is cached and an edit from outside counts from the next call on. Only a change of lines
 * writes the file back.
 */
#include "platform/kstub/tty_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/string.h"
#include "platform/qmsg/root.h"

namespace kstub {

namespace {

struct TtyState {
  unsigned lines = 0;
  uint32_t counters[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned delayMs = 0;
  string redirect;
};

string statePath(const char* path) { return zl::rootPath((string("/ram/kstub/tty") + path).c_str()); }

bool readState(const char* path, TtyState& st) {
  FILE* f = fopen(statePath(path).c_str(), "re");
  if (!f) return errno == ENOENT;  // no file yet: all lines down, no delay
  char line[256];
  while (fgets(line, sizeof line, f)) {
    char key[32];
    char val[200];
    // A key without a value is skipped, and since %s stops at a blank, a redirect path cannot
    // contain one.
    if (sscanf(line, "%31s %199s", key, val) != 2) continue;
    if (strcmp(key, "lines") == 0) {
      st.lines = unsigned(strtoul(val, nullptr, 0));
    } else if (strcmp(key, "open_delay_ms") == 0) {
      st.delayMs = unsigned(strtoul(val, nullptr, 0));
    } else if (strcmp(key, "redirect") == 0) {
      st.redirect = val;
    } else if (strcmp(key, "counters") == 0) {
      char* p = val;
      // strtoul moves p past each number. An empty place counts as 0, so "3,,7" gives 3, 0, 7, and
      // counters beyond the end of the list stay 0.
      for (unsigned i = 0; i < 9 && *p; ++i) {
        st.counters[i] = uint32_t(strtoul(p, &p, 0));
        if (*p == ',') ++p;
      }
    }
  }
  fclose(f);
  return true;
}

// Rewrites the whole file from `st`, so only the four known keys survive. The rename swaps it in
// at once: a reader sees the old text or the new, never half of it.
bool writeState(const char* path, const TtyState& st) {
  string file = statePath(path);
  string tmp = file + ".tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) return false;
  fprintf(f, "lines %u\ncounters ", st.lines);
  for (unsigned i = 0; i < 9; ++i) fprintf(f, "%s%u", i ? "," : "", unsigned(st.counters[i]));
  fprintf(f, "\nopen_delay_ms %u\n", st.delayMs);
  if (!st.redirect.empty()) fprintf(f, "redirect %s\n", st.redirect.c_str());
  bool ok = fflush(f) == 0;
  // fclose comes first in the condition so that the file is closed even when the flush failed.
  ok = fclose(f) == 0 && ok;
  return ok && rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

bool ttyListed(const char* path) {
  const char* list = getenv("OMB_KSTUB_TTY");
  if (!list || !path || !*path) return false;
  size_t n = strlen(path);
  const char* p = list;
  while (*p) {
    while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\t') ++p;
    const char* e = p;
    while (*e && *e != ' ' && *e != ',' && *e != '\n' && *e != '\t') ++e;
    // The length is compared first, so "/dev/ttyS1" does not match a listed "/dev/ttyS10".
    if (size_t(e - p) == n && strncmp(p, path, n) == 0) return true;
    p = e;
  }
  return false;
}

// The state of a listed stand-in line: false with errno ENOTTY for a path
// that is not listed (as the ioctl on a real pty answers), EIO when its
// state file cannot be read.
static bool loadListed(const char* path, TtyState& st) {
  if (!ttyListed(path)) {
    errno = ENOTTY;
    return false;
  }
  if (!readState(path, st)) {
    errno = EIO;
    return false;
  }
  return true;
}

int ttyGetLines(const char* path, unsigned* bits) {
  TtyState st;
  if (!loadListed(path, st)) return -1;
  *bits = st.lines;
  return 0;
}

int ttyChangeLines(const char* path, unsigned raise, unsigned drop) {
  TtyState st;
  if (!loadListed(path, st)) return -1;
  st.lines = (st.lines | raise) & ~drop;
  if (!writeState(path, st)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int ttyGetCounters(const char* path, uint32_t counters[9]) {
  TtyState st;
  if (!loadListed(path, st)) return -1;
  memcpy(counters, st.counters, sizeof st.counters);
  return 0;
}

void ttyOpenDelay(const char* path) {
  TtyState st;
  if (!ttyListed(path) || !readState(path, st) || !st.delayMs) return;
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
  timespec ts{time_t(st.delayMs / 1000), long(st.delayMs % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so a signal neither shortens the delay nor starts it
  // again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kstub

namespace kstub {

int ttyOpen(const char* path, int flags) {
  ttyOpenDelay(path);
  int fd = open(path, flags);
  // Only EIO and ENXIO on a listed path lead to the redirect; success and other errors go back
  // unchanged.
  if (fd >= 0 || (errno != EIO && errno != ENXIO) || !ttyListed(path)) return fd;
  int err = errno;
  TtyState st;
  if (!readState(path, st) || st.redirect.empty()) {
    // Reading the state may have changed errno, so the error of the first open is put back.
    errno = err;
    return -1;
  }
  return open(st.redirect.c_str(), flags);
}

}  // namespace kstub

namespace kstub {

int ttyLinesOf(int fd, const char* path, unsigned* bits) {
  int v = 0;
  if (ioctl(fd, TIOCMGET, &v) == 0) {
    *bits = unsigned(v);
    return 0;
  }
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return ttyGetLines(path, bits);
}

int ttyChangeLinesOf(int fd, const char* path, unsigned raise, unsigned drop) {
  int up = int(raise), down = int(drop);
  // An empty mask skips its ioctl, so a call with both masks 0 succeeds without asking the driver.
  bool ok = (!raise || ioctl(fd, TIOCMBIS, &up) == 0) && (!drop || ioctl(fd, TIOCMBIC, &down) == 0);
  if (ok) return 0;
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return ttyChangeLines(path, raise, drop);
}

int ttyCountersOf(int fd, const char* path, uint32_t counters[9]) {
  serial_icounter_struct ic;
  memset(&ic, 0, sizeof ic);
  if (ioctl(fd, TIOCGICOUNT, &ic) == 0) {
    // This is the order of the state file's list, so both sources fill the same places.
    const int v[9] = {ic.cts, ic.dsr, ic.rng, ic.dcd, ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    for (unsigned i = 0; i < 9; ++i) counters[i] = uint32_t(v[i]);
    return 0;
  }
  if (errno != ENOTTY && errno != EINVAL) return -1;
  return ttyGetCounters(path, counters);
}

}  // namespace kstub
