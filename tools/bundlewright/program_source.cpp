/*
 * Runs a program with its standard output on a pipe and copies that output into the maker's
 * section. start forks and sets one deadline; collect reads until the output ends or the deadline
 * passes, then reaps the child, so it belongs after a successful start. The deadline covers both
 * the output and the exit.
 */
#include "tools/bundlewright/program_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bw {

uint64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

unsigned sourceTimeoutMs() {
  if (const char* t = getenv("BUNDLEWRIGHT_TIMEOUT_MS")) {
    unsigned long v = strtoul(t, nullptr, 10);
    // Zero, text without a number and values above one hour fall back to the default. The upper
    // limit also keeps the wait within poll's int.
    if (v > 0 && v <= 3600000) return unsigned(v);
  }
  return 60000;
}

namespace {

void closeFrom3() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  // Used when the system call is absent or fails.
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) close(int(fd));
}

}  // namespace

bool ProgramSource::start(const char* path, const char* const* args) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  // argv: the path, then the fixed arguments.
  const char* argv[16];
  unsigned n = 0;
  argv[n++] = path;
  // Stops at 15 entries with the path, so the closing null still fits in argv.
  for (unsigned i = 0; args && args[i] && n < 15; ++i) argv[n++] = args[i];
  argv[n] = nullptr;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return false;
  }
  if (pid == 0) {
    // Its own process group lets collect kill the program together with its children.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
      dup2(null, 0);
    }
    dup2(p[1], 1);
    closeFrom3();
    execv(path, const_cast<char* const*>(argv));
    _exit(127);
  }
  // With this copy of the write end open, the read side would never see the end of the output.
  close(p[1]);
  pid_ = pid;
  fd_ = p[0];
  deadlineMs_ = monotonicMs() + sourceTimeoutMs();
  return true;
}

void ProgramSource::collect(Maker& m) {
  if (pid_ < 0) return;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    uint64_t now = monotonicMs();
    if (now >= deadlineMs_) {
      timedOut = true;
      break;
    }
    struct pollfd pfd = {fd_, POLLIN, 0};
    int r = poll(&pfd, 1, int(deadlineMs_ - now));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timedOut = true;
      break;
    }
    if (r < 0) break;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    m.bytes(buf, size_t(got));
  }
  close(fd_);
  fd_ = -1;
  if (timedOut) {
    kill(-pid_, SIGKILL);
    // Also by pid, in case the child has not yet moved to its own group.
    kill(pid_, SIGKILL);
  }
  // The output ended; the program may still be running (it closed its
  // output early): it gets what is left of the time-out.
  int st = 0;
  for (;;) {
    // After a kill the wait may block; before it, the child is polled every 10 ms until the
    // deadline.
    pid_t w = waitpid(pid_, &st, timedOut ? 0 : WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w != 0) break;
    if (monotonicMs() >= deadlineMs_) {
      timedOut = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      continue;
    }
    usleep(10000);
  }
  // Comes after whatever output was already copied, so a partial result stays in the section.
  if (timedOut) m.line("ERROR: timed out");
  pid_ = -1;
}

}  // namespace bw
