// The graph pages: the index of what a client may see and the page of one
// graphed thing with its four graph sections and legends. Everything comes
// from numbered requests to the service's own data and rule handlers, each
// with the client's address for the access decision.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/string.h"
#include "platform/qmsg/message.h"
#include "platform/qweb/response.h"

namespace graphing {

// Where the pages' requests go.
class GraphData {
 public:
  virtual ~GraphData() {}
  // The reply of the handler to the request (SYS_CMD set); an error reply
  // or an empty message when none came.
  virtual zl::message ask(unsigned handler, const zl::message& request) = 0;
};

// One kind of graphed thing, by the first segment of its address.
struct GraphKind {
  const char* segment;     // "queue", "iface", "cpu", ...
  unsigned source;         // SourceKind of the renderer
  unsigned handler;        // data handler
  uint32_t pageCommand;    // statistics
  uint32_t imageCommand;   // ring data
  bool named;              // the address holds a name (queues, interfaces)
  const char* title;       // page title
  const char* errorTitle;  // title of its error pages
};
// Null for a segment that is no kind (the index segments included).
const GraphKind* graphKindOf(const string& segment);

const unsigned kNamesPerPage = 100;

// The index page for the client with the queue and interface page numbers
// (1 = first); false when a page number lies beyond the names (the caller
// redirects).
bool indexPage(GraphData& data, const IPAddr6& client, uint32_t queuePage, uint32_t ifacePage,
               const string& hostName, string& out);

// The page of one graphed thing into the response (Content-Type, refresh
// header, body).
void objectPage(GraphData& data, const GraphKind& kind, const string& name, const IPAddr6& client,
                const string& hostName, web::Response& resp);

// The pager of a list of `count` names on page `page` ("" for one page).
string pager(unsigned count, uint32_t page, const char* base);

}  // namespace graphing
