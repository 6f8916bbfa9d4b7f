// The ContentDirectory service of a media library.
#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "services/upnp/context.h"
#include "services/upnp/didl.h"
#include "services/upnp/http_server.h"
#include "services/upnp/media_server.h"
#include "services/upnp/soap.h"

namespace upnp {

namespace {

// The base of item URLs: the address of the interface the request came in on.
string baseOf(const ControlInvocation& inv, const MediaLibrary& lib) {
  // The request's own interface comes first, so the URLs are reachable for that client. The
  // library's interface is the fallback, and the address stays 0 when neither is known.
  uint32_t address = 0;
  if (inv.connection && inv.connection->interface) address = inv.connection->interface->address;
  else if (lib.state) address = lib.state->address;
  return zl::str("http://%s:%u", dotted(address).c_str(), HTTP_PORT);
}

}  // namespace

// The handlers keep a pointer to lib, so the service must be deleted before the library, as
// destroyLibrary does. The caller takes ownership of the result.
UpnpService* makeContentDirectory(MediaLibrary& lib) {
  UpnpService* svc = new UpnpService("urn:schemas-upnp-org:service:ContentDirectory:1");
  const vector<string> any, none;
  for (const char* name : {"A_ARG_TYPE_ObjectID", "A_ARG_TYPE_Result", "A_ARG_TYPE_BrowseFlag", "A_ARG_TYPE_Filter",
                           "A_ARG_TYPE_SortCriteria", "SearchCapabilities", "SortCapabilities"})
    addStateVariable(*svc, name, StateVariable(false, any));
  for (const char* name : {"A_ARG_TYPE_Index", "A_ARG_TYPE_Count", "A_ARG_TYPE_UpdateID"})
    addStateVariable(*svc, name, StateVariable(VAR_UI4, false));
  StateVariable update(VAR_UI4, true);
  // This is only the starting value; reindex sets the variable again each time it raises updateId.
  setConstantValue(update, zl::str("%u", lib.updateId));
  addStateVariable(*svc, "SystemUpdateID", update);

  addAction(*svc, "GetSearchCapabilities", none, none, vector<string>{"SearchCapabilities"},
            vector<string>{"SearchCaps"}, [](ControlInvocation& inv) -> unsigned {
              // An empty list still needs its one output value, because values are matched to the
              // output names by position.
              inv.outValues.push_back(string());
              return 0;
            });
  addAction(*svc, "GetSortCapabilities", none, none, vector<string>{"SortCapabilities"}, vector<string>{"SortCaps"},
            [](ControlInvocation& inv) -> unsigned {
              inv.outValues.push_back(string());
              return 0;
            });
  MediaLibrary* l = &lib;
  addAction(*svc, "GetSystemUpdateID", none, none, vector<string>{"SystemUpdateID"}, vector<string>{"Id"},
            [l](ControlInvocation& inv) -> unsigned {
              // Read at the time of the call, so the answer follows a re-index without rebuilding
              // the service.
              inv.outValues.push_back(zl::str("%u", l->updateId));
              return 0;
            });
  // Variables and names pair up by position. A_ARG_TYPE_Count appears twice in the outputs because
  // NumberReturned and TotalMatches share that type.
  addAction(*svc, "Browse",
            vector<string>{"A_ARG_TYPE_ObjectID", "A_ARG_TYPE_BrowseFlag", "A_ARG_TYPE_Filter", "A_ARG_TYPE_Index",
                           "A_ARG_TYPE_Count", "A_ARG_TYPE_SortCriteria"},
            vector<string>{"ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"},
            vector<string>{"A_ARG_TYPE_Result", "A_ARG_TYPE_Count", "A_ARG_TYPE_Count", "A_ARG_TYPE_UpdateID"},
            vector<string>{"Result", "NumberReturned", "TotalMatches", "UpdateID"},
            [l](ControlInvocation& inv) -> unsigned {
              BrowseSource src;
              // Points into the live index, which the next re-index empties, so src must not be
              // kept beyond this call.
              src.items = &l->index.items();
              // While the walk is running the item list is incomplete; browse gets the flag to
              // tell that state from a finished index.
              src.busy = l->busy;
              src.base = baseOf(inv, *l);
              src.serverId = l->serverId;
              // The salt is renewed with each indexing run, and mediaItem turns down requests that
              // carry an older one.
              src.salt = l->salt;
              src.updateId = l->updateId;
              return browse(src, inv.inValues, inv.outValues);
            });
  return svc;
}

}  // namespace upnp
