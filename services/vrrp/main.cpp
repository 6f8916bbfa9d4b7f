// The VRRP service `vrrp`: bus service 161.
#include "core/iostream.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/signal_leave.h"
#include "services/vrrp/ctsync_hook.h"
#include "services/vrrp/ctsync_stats.h"
#include "services/vrrp/service.h"

int main() {
  cout << "vrrp app start" << endl;
  zl::Looper* looper = new zl::Looper;
  vrrp::VrrpService* service = new vrrp::VrrpService;
  zl::leaveOnSignals(*looper);
  vrrp::CtsyncStatsHandler* syncStats = new vrrp::CtsyncStatsHandler;
  looper->addHandler(2, syncStats);
  // The conntrack sync roles follow the instances' states.
  vrrp::CtsyncHook* sync = new vrrp::CtsyncHook(*zl::getRunner(), [service] { return service->conntrackActive(); });
  // Must come before start: hostFor copies this pointer into the host of each instance it builds,
  // so an instance made earlier would keep a null hook.
  service->setSyncHook(sync);
  service->start(*looper);
  cout << "vrrp app run" << endl;
  looper->run();
  int sig = zl::caughtSignal();
  if (sig) cout << "vrrp SIGNAL " << sig << endl;
  else cout << "vrrp app stop" << endl;
  // The instances hold the hook's pointer, so they are taken down and deleted here, before sync
  // goes.
  service->stop();
  delete service;
  delete sync;
  delete syncStats;
  delete looper;
  // Ending by signal gives exit code 1, a loop that ended by itself 0.
  return sig ? 1 : 0;
}
