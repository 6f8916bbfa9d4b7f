// The VRRP service `vrrp`: bus service 161.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"
#include "services/vrrp/ctsync_hook.h"
#include "services/vrrp/ctsync_stats.h"
#include "services/vrrp/service.h"

static volatile sig_atomic_t gSignal = 0;

static void onSignal(int sig) { gSignal = sig; }

int main() {
  cout << "vrrp app start" << endl;
  zl::Looper* looper = new zl::Looper;
  vrrp::VrrpService* service = new vrrp::VrrpService;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The handler only sets the flag. A signal interrupts the loop's wait;
  // before the next one the loop sees the flag and leaves, with a zero-delay
  // timer so that it does not sleep first.
  looper->runner().addBeforeSleep([looper] {
    if (!gSignal || looper->leaving()) return;
    looper->leave();
    looper->runner().addTimer(0, [] {});
  });
  vrrp::CtsyncStatsHandler* syncStats = new vrrp::CtsyncStatsHandler;
  looper->addHandler(2, syncStats);
  // The conntrack sync roles follow the instances' states.
  vrrp::CtsyncHook* sync = new vrrp::CtsyncHook(*zl::getRunner(), [service] { return service->conntrackActive(); });
  service->setSyncHook(sync);
  service->start(*looper);
  cout << "vrrp app run" << endl;
  looper->run();
  int sig = gSignal;
  if (sig) cout << "vrrp SIGNAL " << sig << endl;
  else cout << "vrrp app stop" << endl;
  service->stop();
  delete service;
  delete sync;
  delete syncStats;
  delete looper;
  return sig ? 1 : 0;
}
