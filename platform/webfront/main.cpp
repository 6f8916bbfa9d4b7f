// webfront: the HTTP front end of the router's web pages. Listens on the
// configured port and hands each request to the servlet handler that its
// path prefix is routed to (see config.h and server.h).
//   webfront [--config FILE] [--port N] [--listen ADDR]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/qmsg/looper.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"
#include "platform/webfront/config.h"
#include "platform/webfront/server.h"

int main(int argc, char** argv) {
  string configPath = zl::rootPath("/zelu/etc/webfront");
  const char* portArg = nullptr;
  const char* listenArg = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
    } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      portArg = argv[++i];
    } else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listenArg = argv[++i];
    } else {
      fprintf(stderr, "usage: webfront [--config FILE] [--port N] [--listen ADDR]\n");
      return 2;
    }
  }
  webfront::Config cfg;
  vector<unsigned char> text = zl::readFile(configPath);
  string err;
  if (!cfg.parse(string(reinterpret_cast<const char*>(text.data()), unsigned(text.size())), &err)) {
    fprintf(stderr, "webfront: %s: %s\n", configPath.c_str(), err.c_str());
    return 1;
  }
  string extra;
  if (portArg) extra += string("port ") + portArg + "\n";
  if (listenArg) extra += string("listen ") + listenArg + "\n";
  if (!extra.empty()) {
    // the command line goes through the same checks as the file
    webfront::Config over = cfg;
    vector<webfront::Route> routes = cfg.routes;
    if (!over.parse(extra, &err)) {
      fprintf(stderr, "webfront: bad option: %s\n", err.c_str());
      return 2;
    }
    over.routes = routes;
    cfg = over;
  }

  zl::Looper* loop = new zl::Looper;
  webfront::Server* server = new webfront::Server(loop, cfg);
  if (!server->start(&err)) {
    fprintf(stderr, "webfront: %s\n", err.c_str());
    delete server;
    delete loop;
    return 1;
  }
  printf("webfront: listening on port %u\n", server->port());
  fflush(stdout);
  loop->run();
  delete server;
  delete loop;
  return 0;
}
