/*
 * Runs nft as a child process with pipes on its three standard streams and judges the run by its
 * exit status. The batch is written first and the input closed, so that nft sees its end; then
 * both outputs are collected under one deadline. A child whose output cannot be read to the end is
 * killed, and the child is reaped in either case. The caller is blocked throughout.
 */
#include "platform/netstub/nft_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace netstub {

namespace {

const int NFT_TIMEOUT_MS = 20000;

// The monotonic clock keeps a change of the system time from moving the deadline.
int64_t nowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const char* nftPath() {
  static const char* const places[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"};
  for (const char* p : places)
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Skips ends still at -1, so it also works when only some of the pipes could be made.
void closeBoth(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  fds[0] = fds[1] = -1;
}

bool writeAll(int fd, const string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Reads both output pipes until both end or the deadline passes.
bool readOutputs(int outFd, int errFd, string* out, string* err, int64_t deadline) {
  struct pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  string* into[2] = {out, err};
  int open = 2;
  while (open) {
    // Worked out anew on each pass, so output that trickles in cannot stretch the total wait.
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    int r = poll(p, 2, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      // Looks at any event and not just POLLIN, because a closed pipe may report only POLLHUP and
      // has to be read to find its end.
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips entries with a negative descriptor, so the other pipe can still be awaited.
        p[i].fd = -1;
        --open;
        continue;
      }
      into[i]->append(buf, unsigned(n));
    }
  }
  return true;
}

}  // namespace

bool nftRun(const string& batch, string* echo, string* error) {
  echo->clear();
  error->clear();
  const char* nft = nftPath();
  if (!nft) {
    *error = "nft not found";
    return false;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec drops the child's spare copies at execv, while the dup2 copies on 0, 1 and 2
  // stay. Otherwise nft would hold the write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    closeBoth(in);
    closeBoth(out);
    closeBoth(err);
    *error = "no pipe for nft";
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // nft starts with the default signal handling, whatever the service
    // blocks or ignores.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>("nft"), const_cast<char*>("-j"), const_cast<char*>("-e"),
                          const_cast<char*>("-a"),  const_cast<char*>("-f"), const_cast<char*>("-"), nullptr};
    execv(nft, argv);
    // _exit leaves out the exit handlers and buffered output inherited from the service.
    _exit(127);
  }
  close(in[0]);
  // A write end left open here would keep readOutputs from seeing the end of the output.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    *error = "cannot start nft";
    return false;
  }
  // A batch is a few kilobytes at most, well under a pipe's buffer, so
  // writing it all before reading cannot block on nft's output.
  void (*old)(int) = signal(SIGPIPE, SIG_IGN);
  bool wrote = writeAll(in[1], batch);
  close(in[1]);
  signal(SIGPIPE, old);
  bool read = readOutputs(out[0], err[0], echo, error, nowMs() + NFT_TIMEOUT_MS);
  close(out[0]);
  close(err[0]);
  if (!read) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read) {
    *error = "nft did not answer in time";
    return false;
  }
  if (!wrote && error->empty()) *error = "nft did not take its input";
  return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace netstub
