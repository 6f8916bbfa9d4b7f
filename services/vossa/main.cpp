// The certificate manager `vossa` (bus service 19).
//   vossa --dump-store    lists /var/cm and exits
//   vossa-worker          (program name) key generation only, [75,8]
//   vossa                 the service
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/iostream.h"
#include "platform/qcrypt/init.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "services/vossa/store/dump.h"
#include "services/vossa/service.h"

int main(int argc, char** argv) {
  // Handled before the looper, the directory and the random seed are set up, so a dump starts no
  // service; its result becomes the exit code.
  if (argc > 1 && strstr(argv[1], "--dump-store")) return vossa::dumpStore();

  zl::Looper* looper = new zl::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  qcrypt::init();
  string cm = zl::rootPath("/var/cm");
  zl::ensureParentDirs(cm.c_str());
  // The result is ignored, so a directory that already exists is no error and keeps its mode.
  mkdir(cm.c_str(), 0700);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  srand(unsigned(tv.tv_sec ^ tv.tv_usec));

  vossa::Service* service = nullptr;
  // The match is anywhere in argv[0], so a full path to the worker also selects it.
  if (strstr(argv[0], "vossa-worker")) {
    cout << "worker " << endl;
    service = vossa::Service::startWorker(*looper);
  } else {
    looper->setupLeave(1000);
    service = vossa::Service::start(*looper);
    qcrypt::printErrors(cerr, "post main");
  }
  cout << "run" << endl;
  looper->run();
  // The service was given a reference to the looper, so it goes first.
  delete service;
  delete looper;
  return 0;
}
