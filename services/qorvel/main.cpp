// The bandwidth-test program `qorvel`. With more than five arguments it is
// a test worker (worker.h) and never touches the bus. Otherwise it is bus
// service 29: the root handler runs client tests (commands 1-3), handler 1
// is the server on TCP port 2000 with its settings and connections, and
// handler 2 runs speed tests.
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/qorvel/client.h"
#include "services/qorvel/server.h"
#include "services/qorvel/sigchld.h"
#include "services/qorvel/speedtest.h"
#include "services/qorvel/worker.h"

int main(int argc, char** argv) {
  if (argc > 5) return qorvel::runWorker(argc, argv);
  insmod(string("misc/qorvel.ko"), string(""));
  qorvel::RootHandler* loop = new qorvel::RootHandler();
  qorvel::ServerHandler* server = new qorvel::ServerHandler();
  server->init();
  qorvel::installSigchld([server] { server->reap(); });
  if (!server->settings().enabled) loop->setupLeave(1000);
  qorvel::SpeedTestHandler* speed = new qorvel::SpeedTestHandler();
  loop->addHandler(1, server);
  loop->addHandler(2, speed);
  loop->run();
  loop->removeHandler(2);
  delete speed;
  loop->removeHandler(1);
  delete server;
  delete loop;
  return 0;
}
