/*
 * Turns SIGTERM and SIGINT into a readable descriptor on the loop, so leaving runs as ordinary
 * loop code and not inside a signal handler.
 */
#include "platform/netstub/nat_exit.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/qmsg/looper.h"

namespace netstub {

void watchExitSignals() {
  static int fd = -1;
  zl::Looper* loop = zl::getLooper();
  if (fd >= 0 || !loop) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked first, since an unblocked signal would take its default action and end the process.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
  fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return;
  loop->runner().addSocket(fd, zl::ThinRunner::READ, [](int s, unsigned) {
    struct signalfd_siginfo info;
    while (read(s, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    if (zl::Looper* l = zl::getLooper()) l->leave();
  });
}

}  // namespace netstub
