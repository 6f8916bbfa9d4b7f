/*
 * Feeds the open section from descriptors, files, programs and console scripts. The sources all
 * end in the section writer: files and script output go through copyFd, programs through
 * ProgramSource, which calls back into the maker. A source that cannot be opened or started adds
 * nothing, and the run goes on with the next one.
 */
#include "tools/bundlewright/maker.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "tools/bundlewright/program_source.h"

namespace bw {

namespace {

// Console requests run as the system.
constexpr uint32_t kSystemPolicy = uint32_t(-16385);
constexpr zl::string_id CONSOLE_SCRIPT(101);
constexpr zl::string_id CONSOLE_OUTPUT(102);

// A shared lock on fd, waiting at most the source time-out for the console
// to let go of it.
bool lockShared(int fd) {
  uint64_t deadline = monotonicMs() + sourceTimeoutMs();
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
    // A lock still held or an interrupted call is tried again every 10 ms; other errors end the
    // wait.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (monotonicMs() >= deadline) return false;
    usleep(10000);
  }
}

}  // namespace

Maker::Maker(int fd, zl::Looper* looper) : w_(fd), looper_(looper) {}

void Maker::copyFd(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the copy; what was read before stays in the section.
    if (n <= 0) return;
    w_.append(buf, size_t(n));
  }
}

void Maker::file(const char* fixedPath) {
  // The kernel's /proc is the machine's own; every other fixed path lives
  // under the runtime root.
  string path = strncmp(fixedPath, "/proc/", 6) == 0 ? string(fixedPath) : zl::rootPath(fixedPath);
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  copyFd(fd);
  close(fd);
}

void Maker::program(const char* fixedPath, const char* const* args) {
  string path = zl::rootPath(fixedPath);
  ProgramSource p;
  if (!p.start(path.c_str(), args)) return;
  p.collect(*this);
}

void Maker::script(const char* text) {
  if (zl::getFreeMemory() <= 3071) {
    line("not enough free memory");
    return;
  }
  string tmpl = zl::rootPath("/ram/tmpXXXXXX");
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return;
  zl::message req;
  req.set(SYS_POLICY, kSystemPolicy);
  req.append(SYS_TO, 48u);
  req.set(SYS_CMD, 2u);
  req.set(CONSOLE_SCRIPT, text);
  // The console gets the file by name, so unlike the profiler's file this one keeps its name until
  // the output is copied.
  req.set(CONSOLE_OUTPUT, tmpl);
  zl::message reply = looper_->exchangeMessage(req, 6000);
  if (zl::isError(reply)) {
    line("ERROR: " + zl::getError(reply));
  } else if (lockShared(fd)) {
    // The lock only shows that the writer is done, so it is dropped before the copy.
    flock(fd, LOCK_UN);
    copyFd(fd);
  } else {
    line("ERROR: timed out");
  }
  close(fd);
  unlink(tmpl.c_str());
}

bool Maker::finish() {
  // Ended before the check, so a write that fails here is counted too.
  w_.endSection();
  return !w_.writeFailed();
}

}  // namespace bw
