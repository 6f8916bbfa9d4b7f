/*
 * The handler only stores the signal number; a before-sleep hook later calls leave() from the
 * loop, outside signal context.
 */
#include "platform/qmsg/signal_leave.h"

#include <signal.h>
#include <string.h>

namespace {

volatile sig_atomic_t gSignal = 0;

void onSignal(int sig) { gSignal = sig; }

}  // namespace

namespace zl {

void leaveOnSignals(Looper& looper) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Looper* loop = &looper;
  looper.runner().addBeforeSleep([loop] {
    // Once leaving, later passes neither call leave() again nor arm another timer.
    if (!gSignal || loop->leaving()) return;
    loop->leave();
    loop->runner().addTimer(0, [] {});
  });
}

int caughtSignal() { return gSignal; }

}  // namespace zl
