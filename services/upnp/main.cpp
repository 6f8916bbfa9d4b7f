// The UPnP service `upnp`: bus service 162.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "platform/qmsg/looper.h"
#include "services/upnp/program.h"

static volatile sig_atomic_t gSignal = 0;

static void onSignal(int sig) { gSignal = sig; }

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("main() in\n");
  signal(SIGPIPE, SIG_IGN);
  zl::Looper* looper = new zl::Looper;
  upnp::UpnpProgram* program = new upnp::UpnpProgram(*looper);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The handler only sets the flag; before the next wait the loop sees it
  // and leaves (a zero-delay timer keeps it from sleeping first).
  looper->runner().addBeforeSleep([looper] {
    if (!gSignal || looper->leaving()) return;
    looper->leave();
    looper->runner().addTimer(0, [] {});
  });
  program->start();
  looper->run();
  program->stop();
  delete program;
  delete looper;
  printf("main() out\n");
  return 0;
}
