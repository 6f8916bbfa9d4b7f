// netstub: the network service (bus service 20) over the kernel of the
// network namespace it runs in.
#include <unistd.h>

#include "platform/netstub/nat.h"
#include "platform/qmsg/looper.h"

int main() {
  zl::Looper* loop = new zl::Looper;
  zl::Handler* nat = netstub::makeNatHandler(geteuid() == 0);
  loop->addHandler(5, nat);
  loop->run();
  loop->removeHandler(5);
  delete nat;
  delete loop;
  return 0;
}
