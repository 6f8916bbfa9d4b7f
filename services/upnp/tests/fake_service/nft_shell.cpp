// After each command the shell sends "list table ip upnpfakemark", the
// listing of an empty table this shell owns: its first line ends what nft
// printed for the command. Both output streams share one pipe, so an
// "Error:" line of the command comes before that marker.
#include "services/upnp/tests/fake_service/nft_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/format.h"

namespace upnpfake {

namespace {

const char MARK_TABLE[] = "upnpfakemark";
const int REPLY_TIMEOUT_MS = 5000;

int64_t nowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool writeAll(int fd, const string& text) {
  const char* p = text.data();
  unsigned left = text.size();
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= unsigned(n);
  }
  return true;
}

}  // namespace

NftShell::~NftShell() { stop(); }

bool NftShell::start() {
  signal(SIGPIPE, SIG_IGN);  // a dead nft shows as a failed write
  int toNft[2], fromNft[2];
  if (pipe2(toNft, O_CLOEXEC) != 0) return false;
  if (pipe2(fromNft, O_CLOEXEC) != 0) {
    close(toNft[0]);
    close(toNft[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toNft[0], 0);
    dup2(fromNft[1], 1);
    dup2(fromNft[1], 2);
    execlp("nft", "nft", "-e", "-a", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toNft[0]);
  close(fromNft[1]);
  if (pid < 0) {
    close(toNft[1]);
    close(fromNft[0]);
    return false;
  }
  pid_ = pid;
  in_ = toNft[1];
  out_ = fromNft[0];
  pending_.clear();
  // The marker table; adding an existing table is no error.
  return exchange(zl::str("add table ip %s", MARK_TABLE), nullptr);
}

void NftShell::stop() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool NftShell::readLine(string* line) {
  int64_t deadline = nowMs() + REPLY_TIMEOUT_MS;
  for (;;) {
    int at = pending_.find('\n');
    if (at >= 0) {
      *line = pending_.substr(0, unsigned(at));
      pending_.erase(0, unsigned(at + 1));
      return true;
    }
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    struct pollfd p = {out_, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // nft ended
    pending_.append(buf, unsigned(n));
  }
}

bool NftShell::run(const string& command, string* output) {
  if (output) output->clear();
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;  // reaped: stop() must not wait for it again
    stop();
  }
  if (pid_ < 0 && !start()) {
    cout << "fake nat: cannot start nft" << endl;
    return false;
  }
  return exchange(command, output);
}

bool NftShell::exchange(const string& command, string* output) {
  string marker = zl::str("table ip %s", MARK_TABLE);
  if (!writeAll(in_, command + "\nlist " + marker + "\n")) {
    stop();
    return false;
  }
  bool ok = true;
  string line;
  for (;;) {
    if (!readLine(&line)) {
      cout << "fake nat: nft shell lost, starting it again" << endl;
      stop();
      return false;
    }
    if (line.compare(0, marker.size(), marker) == 0) break;
    if (line.compare(0, 5, "Error") == 0) ok = false;
    if (output) {
      *output += line;
      *output += '\n';
    }
  }
  // The rest of the (empty) table's listing: its closing brace.
  if (!readLine(&line) || line != "}") {
    stop();
    return false;
  }
  return ok;
}

}  // namespace upnpfake
