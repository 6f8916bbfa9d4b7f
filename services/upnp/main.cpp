// The UPnP service `upnp`: bus service 162.
#include <signal.h>
#include <stdio.h>

#include "platform/qmsg/looper.h"
#include "platform/qmsg/signal_leave.h"
#include "services/upnp/program.h"

// Runs the service on one looper until a signal ends the loop; the program is then stopped and
// deleted before the looper it was built on.
int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("main() in\n");
  signal(SIGPIPE, SIG_IGN);
  zl::Looper* looper = new zl::Looper;
  upnp::UpnpProgram* program = new upnp::UpnpProgram(*looper);
  zl::leaveOnSignals(*looper);
  program->start();
  looper->run();
  program->stop();
  delete program;
  delete looper;
  printf("main() out\n");
  return 0;
}
