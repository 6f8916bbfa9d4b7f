// The ConnectionManager service of a media server. The server only sends
// (HTTP GET of its items) and keeps no connections of its own, so there is
// one connection, 0, the one every client uses.
#include <string.h>

#include "platform/qmsg/format.h"
#include "services/upnp/context.h"
#include "services/upnp/media_mime.h"
#include "services/upnp/media_server.h"
#include "services/upnp/soap.h"

namespace upnp {

namespace {

// Builds a ConnectionManager service whose answers are fixed. The protocol list is derived from
// the MIME table and serves both as a state variable and as the reply of GetProtocolInfo, so the
// two cannot differ. The handlers capture nothing and share no state, so the service depends on no
// library and can be deleted at any point relative to one. The only request that can be refused
// here is GetCurrentConnectionInfo, which checks its connection number.
constexpr unsigned INVALID_CONNECTION = 706;

}  // namespace

// Produces one comma-separated entry per distinct MIME type, in table order. The mpv and mkv rows
// share video/x-matroska, so only the first adds http-get:*:video/x-matroska:*.
string sourceProtocolInfo() {
  string out;
  for (int i = 0; i < MIME_TABLE_SIZE; ++i) {
    const char* mime = mimeEntry(i).mimeType;
    bool seen = false;
    // Looks back through the earlier rows only, so the first row with a type is the one that emits
    // it.
    for (int j = 0; j < i && !seen; ++j) seen = strcmp(mimeEntry(j).mimeType, mime) == 0;
    if (seen) continue;
    if (!out.empty()) out.append(",");
    out.append("http-get:*:");
    out.append(mime);
    out.append(":*");
  }
  return out;
}

// The caller owns the returned service; destroyMediaServers deletes it through
// rt.connectionManager.
UpnpService* makeConnectionManager() {
  UpnpService* svc = new UpnpService("urn:schemas-upnp-org:service:ConnectionManager:1");
  const vector<string> any, none;
  StateVariable source(true, any), sink(true, any), ids(true, any);
  setConstantValue(source, sourceProtocolInfo());
  // The sink list is empty because this server receives no media.
  setConstantValue(sink, string());
  setConstantValue(ids, "0");
  addStateVariable(*svc, "SourceProtocolInfo", source);
  addStateVariable(*svc, "SinkProtocolInfo", sink);
  addStateVariable(*svc, "CurrentConnectionIDs", ids);
  // The values OK and, below, Output that GetCurrentConnectionInfo returns have to stay in these
  // lists.
  addStateVariable(*svc, "A_ARG_TYPE_ConnectionStatus",
                   StateVariable(false, vector<string>{"OK", "ContentFormatMismatch", "InsufficientBandwidth",
                                                       "UnreliableChannel", "Unknown"}));
  addStateVariable(*svc, "A_ARG_TYPE_ConnectionManager", StateVariable(false, any));
  addStateVariable(*svc, "A_ARG_TYPE_Direction", StateVariable(false, vector<string>{"Input", "Output"}));
  addStateVariable(*svc, "A_ARG_TYPE_ProtocolInfo", StateVariable(false, any));
  for (const char* name : {"A_ARG_TYPE_ConnectionID", "A_ARG_TYPE_AVTransportID", "A_ARG_TYPE_RcsID"})
    addStateVariable(*svc, name, StateVariable(VAR_I4, false));

  addAction(*svc, "GetProtocolInfo", none, none, vector<string>{"SourceProtocolInfo", "SinkProtocolInfo"},
            vector<string>{"Source", "Sink"}, [](ControlInvocation& inv) -> unsigned {
              inv.outValues.push_back(sourceProtocolInfo());
              inv.outValues.push_back(string());
              return 0;
            });
  addAction(*svc, "GetCurrentConnectionIDs", none, none, vector<string>{"CurrentConnectionIDs"},
            vector<string>{"ConnectionIDs"}, [](ControlInvocation& inv) -> unsigned {
              inv.outValues.push_back("0");
              return 0;
            });
  addAction(*svc, "GetCurrentConnectionInfo", vector<string>{"A_ARG_TYPE_ConnectionID"},
            vector<string>{"ConnectionID"},
            vector<string>{"A_ARG_TYPE_RcsID", "A_ARG_TYPE_AVTransportID", "A_ARG_TYPE_ProtocolInfo",
                           "A_ARG_TYPE_ConnectionManager", "A_ARG_TYPE_ConnectionID", "A_ARG_TYPE_Direction",
                           "A_ARG_TYPE_ConnectionStatus"},
            vector<string>{"RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager", "PeerConnectionID",
                           "Direction", "Status"},
            [](ControlInvocation& inv) -> unsigned {
              // The argument is a valid i4 here; only connection 0 exists.
              if (inv.inValues.empty()) return 402;
              const string& id = inv.inValues[0];
              // One leading sign is skipped and the rest must be zeros, at least one of them: 0,
              // -0 and +000 pass, while an empty text, a lone sign, 1 and 00a do not.
              unsigned digit = !id.empty() && (id[0] == '-' || id[0] == '+') ? 1 : 0;
              bool zero = digit < id.size();
              for (unsigned i = digit; i < id.size(); ++i) zero = zero && id[i] == '0';
              if (!zero) return INVALID_CONNECTION;
              // Seven values in the order of the output names: RcsID and AVTransportID are -1,
              // ProtocolInfo and PeerConnectionManager are empty, PeerConnectionID is -1, then
              // Direction and Status.
              for (const char* v : {"-1", "-1", "", "", "-1", "Output", "OK"}) inv.outValues.push_back(v);
              return 0;
            });
  return svc;
}

}  // namespace upnp
