// graphing: traffic, resource and health history of the router, kept in
// data circles and shown as graph pages under /graphs.
#include "services/graphing/service.h"
#ifdef OMB_GRAPH_SERVLET
#include "services/graphing/graph_hook.h"
#endif

int main() {
  graphing::Service* service = new graphing::Service();
  zl::Handler* servlet = nullptr;
#ifdef OMB_GRAPH_SERVLET
  servlet = graphing::makeGraphServlet();
#endif
  int rc = service->run(servlet);
  delete service;
  delete servlet;
  return rc;
}
