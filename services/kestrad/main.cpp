// kestrad: the TLS service at bus service 12.
#include <signal.h>

#include "core/iostream.h"
#include "platform/qmsg/stdout_batch.h"
#include "services/kestrad/relay.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  kestrad::Relay* relay = new kestrad::Relay();
  // Trace lines wait for endl, a full buffer or the loop going to sleep.
  zl::batchStdout(relay->runner());
  relay->setupLeave(100);
  relay->run();
  cout << "EXIT" << endl;
  delete relay;
  return 0;
}
