/*
 * Moves the handling of ended children out of signal context: the handler does nothing but a
 * one-byte write, and the reaper runs later as an ordinary loop callback.
 */
#include "services/qorvel/sigchld.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/runner.h"

namespace qorvel {

namespace {

int gPipe[2] = {-1, -1};

void onSigchld(int) {
  int saved = errno;
  char c = 1;
  ssize_t n = ::write(gPipe[1], &c, 1);  // a full pipe already wakes the loop
  (void)n;
  errno = saved;
}

}  // namespace

bool installSigchld(function<void()> reap) {
  if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  zl::getRunner()->addSocket(gPipe[0], zl::ThinRunner::READ, [reap](int fd, unsigned) {
    char buf[64];
    // Emptied before reaping, so a child that ends during the reap leaves a fresh byte and causes
    // another pass.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    reap();
  });
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSigchld;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGCHLD, &sa, nullptr) == 0;
}

}  // namespace qorvel
