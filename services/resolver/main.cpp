// The DNS service `resolver`: bus service 14.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/sysinfo.h>

#include "core/iostream.h"
#include "platform/qmsg/stdout_batch.h"
#include "services/resolver/service.h"

static void onSigusr1(int) { gResolverLeaveAsked = 1; }

int main() {
  uint64_t totalRam = 0;
  struct sysinfo si;
  if (sysinfo(&si) != 0)
    cout << "sysinfo: " << strerror(errno) << endl;
  else
    totalRam = uint64_t(si.totalram) * si.mem_unit;

  ResolverLooper* looper = new ResolverLooper;
  looper->cache.setTotalRam(totalRam);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSigusr1;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);

  // Several debug lines per query: they go out once per loop pass.
  zl::batchStdout(looper->runner());
  looper->start();
  cout << "run" << endl;
  looper->run();
  cout << "run out" << endl;
  looper->stop();
  delete looper;
  cout << "exit" << endl;
  return 0;
}
