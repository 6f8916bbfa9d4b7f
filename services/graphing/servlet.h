// The graph servlet (handler 100): HTTP GET below "/graphs" from the web
// front end. It answers the index page, the page of one graphed thing and
// the GIF images of its graphs, asking the service's own data and rule
// handlers with the client address the front end reports.
#pragma once

#include "core/string.h"
#include "platform/qweb/servlet_handler.h"
#include "services/graphing/page.h"

namespace graphing {

class GraphServlet : public web::ServletHandler, private GraphData {
 public:
  GraphServlet();

  // Where the requests go; by default the handlers of this process.
  void setData(GraphData* data) { data_ = data ? data : this; }
  // The host name in the page titles; by default the system's.
  void setHostName(const string& name) { hostName_ = name; }

  void doGet(const web::Request& req, web::Response& resp) override;

 private:
  // Asks a handler of this service (run in place, no bus round trip).
  zl::message ask(unsigned handler, const zl::message& request) override;
  void image(const GraphKind& kind, const string& name, unsigned ring, const IPAddr6& client,
             web::Response& resp);

  GraphData* data_;
  string hostName_;
};

// The servlet the process registers as handler 100 (graph_hook.h).
zl::Handler* makeGraphServlet();

}  // namespace graphing
