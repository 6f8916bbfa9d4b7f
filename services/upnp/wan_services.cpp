// The state variables and actions of WANCommonInterfaceConfig and
// WANIPConnection.
#include <arpa/inet.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"
#include "services/upnp/gena.h"
#include "services/upnp/igd.h"
#include "services/upnp/soap.h"

namespace upnp {

namespace {

// Builds the two services that describe the external link and connects their actions to live data.
// Each builder adds the state variables first, then the actions, which refer to those variables by
// name. Simple queries are added without a handler, while counters, switching the link and port
// mappings get lambdas that ask the network service or the port mapper at each call. These lambdas
// hold plain pointers to the context, the interface state or the mapper, so those objects must
// outlive the service. They return 0 or a UPnP error code.
StateVariable constant(uint32_t type, bool events, const string& value) {
  StateVariable v(type, events);
  setConstantValue(v, value);
  return v;
}

// Uses the StateVariable constructor that takes the list of permitted values; callers pass an
// empty list where they declare none.
StateVariable text(bool events, const vector<string>& allowed, const string& value) {
  StateVariable v(events, allowed);
  setConstantValue(v, value);
  return v;
}

// The value is a function rather than a stored text, so the uptime is taken when the variable is
// read, not when the service is built.
StateVariable uptime(bool events) {
  StateVariable v(VAR_UI4, events);
  v.value = [] { return zl::str("%u", zl::getUptime()); };
  return v;
}

// The counters are 64 bits wide but declared as VAR_UI4, so only the low half is reported and the
// figure wraps: 4294967301 (2^32 + 5) becomes "5".
string low32(uint64_t v) { return zl::str("%u", unsigned(v & 0xffffffffu)); }

// One statistics request per call; a refused request fails the action.
ActionHandler counterAction(UpnpContext& ctx, uint32_t interfaceId, uint64_t LinkCounters::*field) {
  UpnpContext* c = &ctx;
  // The member pointer picks one of the four counters, so a single handler body serves all four
  // GetTotal actions.
  return [c, interfaceId, field](ControlInvocation& inv) -> unsigned {
    LinkCounters n;
    if (!readCounters(*c, interfaceId, n)) return UPNP_ACTION_FAILED;
    inv.outValues.push_back(low32(n.*field));
    return 0;
  };
}

// Enables (disable false) or disables the external interface.
unsigned setExternalDisabled(UpnpContext& ctx, InterfaceState& ifs, bool disable) {
  GatewayState* gw = ifs.gateway;
  // Refuses before anything is sent. The allowExternalDisable permission covers both directions,
  // so without it RequestConnection fails just as ForceTermination does.
  if (!gw || !gw->allowExternalDisable || !ctx.bus) return UPNP_ACTION_FAILED;
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{NET_SERVICE, NET_DEVICES});
  m.set(STD_ID, gw->interfaceId);
  m.set(STD_DISABLED, disable);
  zl::message r = ctx.bus->exchangeCmd(m, CMD_SETOBJ, NET_TIMEOUT_MS);
  if (zl::isError(r)) {
    cout << (disable ? "disable device failed: " : "enable device failed: ") << zl::getError(r) << endl;
    return UPNP_ACTION_FAILED;
  }
  // Reached only after the network service accepted the change. Enabling reports "Connecting"
  // rather than "Connected", since the reply shows only that the request was taken. Without a
  // gwConnection the status update is skipped and the action still succeeds.
  if (ifs.gwConnection) setVariableValue(*ifs.gwConnection, "ConnectionStatus", disable ? "Disconnected" : "Connecting");
  return 0;
}

// IPAddr is filled in network byte order: the host-order value 0x0A4E0001 is stored as the bytes
// 10, 78, 0, 1 and prints as 10.78.0.1.
IPAddr netAddr(uint32_t hostOrder) { return IPAddr{htonl(hostOrder)}; }

}  // namespace

// Asks the network service for the device's current record. On false, `out` is left untouched, so
// callers must not use it.
bool readCounters(UpnpContext& ctx, uint32_t interfaceId, LinkCounters& out) {
  if (!ctx.bus) return false;
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>{NET_SERVICE, NET_DEVICES});
  m.set(STD_ID, interfaceId);
  m.set(STD_FLAGS, 2u);
  zl::message r = ctx.bus->exchangeCmd(m, CMD_GETOBJ, NET_TIMEOUT_MS);
  if (zl::isError(r)) {
    cout << "get device stats: " << zl::getError(r) << endl;
    return false;
  }
  // A counter absent from a successful reply reads as 0 and does not make the call fail.
  out.bytesReceived = r.get(zl::u64_id(STAT_BYTES_RECEIVED), uint64_t(0));
  out.bytesSent = r.get(zl::u64_id(STAT_BYTES_SENT), uint64_t(0));
  out.packetsReceived = r.get(zl::u64_id(STAT_PACKETS_RECEIVED), uint64_t(0));
  out.packetsSent = r.get(zl::u64_id(STAT_PACKETS_SENT), uint64_t(0));
  return true;
}

// Adds an action without inputs and with an empty handler. `names` must run parallel to
// `variables`; when it is empty, each name is derived, so "ConnectionStatus" is returned as
// "NewConnectionStatus".
void addOutputAction(UpnpService& svc, const string& name, const vector<string>& variables,
                     const vector<string>& names) {
  vector<string> outNames = names;
  if (outNames.empty())
    for (const string& v : variables) outNames.push_back(string("New") + v);
  addAction(svc, name, vector<string>(), vector<string>(), variables, outNames, ActionHandler());
}

// The service is allocated here and not kept, so the caller takes it over.
UpnpService* makeWanCommonService(UpnpContext& ctx, InterfaceState& ifs) {
  UpnpService* svc = new UpnpService("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1");
  // The device id is copied into the handlers, so a later change of ifs.dev does not reach a
  // service already built.
  uint32_t id = ifs.dev;
  addStateVariable(*svc, "WANAccessType",
                   text(false, vector<string>(), ifs.deviceRef == 1 ? "Ethernet" : "Other"));
  addStateVariable(*svc, "Layer1UpstreamMaxBitRate", constant(VAR_UI4, false, "10000000"));
  addStateVariable(*svc, "Layer1DownstreamMaxBitRate", constant(VAR_UI4, false, "10000000"));
  addStateVariable(*svc, "PhysicalLinkStatus", text(true, vector<string>{"Up", "Down"}, "Up"));
  // The counters have no stored value: their actions ask the network
  // service at each call and fail when it does not answer.
  addStateVariable(*svc, "TotalBytesSent", StateVariable(VAR_UI4, false));
  addStateVariable(*svc, "TotalBytesReceived", StateVariable(VAR_UI4, false));
  addStateVariable(*svc, "TotalPacketsSent", StateVariable(VAR_UI4, false));
  addStateVariable(*svc, "TotalPacketsReceived", StateVariable(VAR_UI4, false));
  addStateVariable(*svc, "X_Uptime", uptime(false));

  addOutputAction(*svc, "GetCommonLinkProperties",
                  vector<string>{"WANAccessType", "Layer1UpstreamMaxBitRate", "Layer1DownstreamMaxBitRate",
                                 "PhysicalLinkStatus"},
                  vector<string>());
  const vector<string> none;
  addAction(*svc, "GetTotalBytesSent", none, none, vector<string>{"TotalBytesSent"},
            vector<string>{"NewTotalBytesSent"}, counterAction(ctx, id, &LinkCounters::bytesSent));
  addAction(*svc, "GetTotalBytesReceived", none, none, vector<string>{"TotalBytesReceived"},
            vector<string>{"NewTotalBytesReceived"}, counterAction(ctx, id, &LinkCounters::bytesReceived));
  addAction(*svc, "GetTotalPacketsSent", none, none, vector<string>{"TotalPacketsSent"},
            vector<string>{"NewTotalPacketsSent"}, counterAction(ctx, id, &LinkCounters::packetsSent));
  addAction(*svc, "GetTotalPacketsReceived", none, none, vector<string>{"TotalPacketsReceived"},
            vector<string>{"NewTotalPacketsReceived"}, counterAction(ctx, id, &LinkCounters::packetsReceived));
  vector<string> ics{"TotalBytesSent",       "TotalBytesReceived",         "TotalPacketsSent",
                     "TotalPacketsReceived", "Layer1DownstreamMaxBitRate", "X_Uptime"};
  // Spelled out because these outputs carry no "New" prefix and X_Uptime is returned as "Uptime".
  // Entries pair with `ics` by position.
  vector<string> icsNames{"TotalBytesSent",       "TotalBytesReceived",         "TotalPacketsSent",
                          "TotalPacketsReceived", "Layer1DownstreamMaxBitRate", "Uptime"};
  UpnpContext* c = &ctx;
  addAction(*svc, "X_GetICSStatistics", none, none, ics, icsNames, [c, id](ControlInvocation& inv) -> unsigned {
    LinkCounters n;
    if (!readCounters(*c, id, n)) return UPNP_ACTION_FAILED;
    // The values must be pushed in the order of `ics`, as nothing here ties a value to its name.
    // All four counters come from one reply and so belong to the same request.
    inv.outValues.push_back(low32(n.bytesSent));
    inv.outValues.push_back(low32(n.bytesReceived));
    inv.outValues.push_back(low32(n.packetsSent));
    inv.outValues.push_back(low32(n.packetsReceived));
    // Repeats the constant given to Layer1DownstreamMaxBitRate above; change both together.
    inv.outValues.push_back("10000000");
    inv.outValues.push_back(zl::str("%u", zl::getUptime()));
    return 0;
  });
  return svc;
}

// Needs ifs.gateway and its mapper to be set beforehand, as both are dereferenced while the
// variables are being built.
UpnpService* makeWanIpService(UpnpContext& ctx, InterfaceState& ifs) {
  UpnpService* svc = new UpnpService("urn:schemas-upnp-org:service:WANIPConnection:1");
  GatewayState* gw = ifs.gateway;
  const vector<string> any;
  addStateVariable(*svc, "ConnectionType",
                   text(false, vector<string>{"Unconfigured", "IP_Routed", "IP_Bridged"}, "IP_Routed"));
  addStateVariable(*svc, "PossibleConnectionTypes", text(true, vector<string>{"IP_Routed"}, "IP_Routed"));
  addStateVariable(*svc, "ConnectionStatus",
                   text(true, vector<string>{"Unconfigured", "Connected", "Disconnected", "Connecting"},
                        "Unconfigured"));
  addStateVariable(*svc, "X_Name", text(false, any, "Local Area Connection"));
  addStateVariable(*svc, "Uptime", uptime(false));
  addStateVariable(*svc, "LastConnectionError", text(false, vector<string>{"ERROR_NONE"}, "ERROR_NONE"));
  addStateVariable(*svc, "RSIPAvailable", constant(VAR_BOOLEAN, false, "0"));
  addStateVariable(*svc, "NATEnabled", constant(VAR_BOOLEAN, false, "1"));
  // The address and the mapping count below are texts made once, at build time. Later changes show
  // only if someone sets the variables again.
  addStateVariable(*svc, "ExternalIPAddress", text(true, any, netAddr(gw->externalAddress).str()));
  addStateVariable(*svc, "PortMappingNumberOfEntries",
                   constant(VAR_UI2, true, zl::str("%u", gw->mapper->reportedCount())));
  // From here on the variables get no value. They give the arguments of the port mapping actions
  // their types and permitted values.
  addStateVariable(*svc, "PortMappingEnabled", StateVariable(VAR_BOOLEAN, false));
  addStateVariable(*svc, "PortMappingLeaseDuration", StateVariable(VAR_UI4, false));
  addStateVariable(*svc, "RemoteHost", StateVariable(false, any));
  addStateVariable(*svc, "ExternalPort", StateVariable(VAR_UI2, false));
  addStateVariable(*svc, "InternalPort", StateVariable(VAR_UI2, false));
  addStateVariable(*svc, "PortMappingProtocol", StateVariable(false, vector<string>{"TCP", "UDP"}));
  addStateVariable(*svc, "InternalClient", StateVariable(false, any));
  addStateVariable(*svc, "PortMappingDescription", StateVariable(false, any));

  const vector<string> none;
  // The action is still declared with its argument, but its handler is the one for actions that
  // are not implemented.
  addAction(*svc, "SetConnectionType", vector<string>{"ConnectionType"}, vector<string>{"NewConnectionType"}, none,
            none, notImplementedAction());
  addOutputAction(*svc, "GetConnectionTypeInfo", vector<string>{"ConnectionType", "PossibleConnectionTypes"}, none);
  UpnpContext* c = &ctx;
  // The interface state is captured instead of its gateway, so setExternalDisabled looks up the
  // gateway, and whether there is one, at each call.
  InterfaceState* st = &ifs;
  addAction(*svc, "RequestConnection", none, none, none, none,
            [c, st](ControlInvocation&) { return setExternalDisabled(*c, *st, false); });
  addAction(*svc, "ForceTermination", none, none, none, none,
            [c, st](ControlInvocation&) { return setExternalDisabled(*c, *st, true); });
  addOutputAction(*svc, "GetStatusInfo", vector<string>{"ConnectionStatus", "LastConnectionError", "Uptime"}, none);
  addOutputAction(*svc, "GetNATRSIPStatus", vector<string>{"RSIPAvailable", "NATEnabled"}, none);

  // These three arguments identify a mapping: the specific query and the deletion take just them
  // as input. The value lists below hold the rest of an entry.
  const vector<string> keyVars{"RemoteHost", "ExternalPort", "PortMappingProtocol"};
  const vector<string> keyNames{"NewRemoteHost", "NewExternalPort", "NewProtocol"};
  const vector<string> valueVars{"InternalPort", "InternalClient", "PortMappingEnabled", "PortMappingDescription",
                                 "PortMappingLeaseDuration"};
  const vector<string> valueNames{"NewInternalPort", "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
                                  "NewLeaseDuration"};
  // Joins the lists into the eight arguments of a whole entry, three keys followed by five values.
  // The same order serves as output of the generic query and as input of AddPortMapping, so
  // reordering a list shifts positions in both.
  vector<string> entryVars = keyVars, entryNames = keyNames;
  for (unsigned i = 0; i < valueVars.size(); ++i) {
    entryVars.push_back(valueVars[i]);
    entryNames.push_back(valueNames[i]);
  }
  // The mapper pointer is fixed at build time, so replacing gw->mapper later would leave these
  // handlers with the old one.
  PortMapper* pm = gw->mapper;
  // The index borrows the type of PortMappingNumberOfEntries, which is VAR_UI2.
  addAction(*svc, "GetGenericPortMappingEntry", vector<string>{"PortMappingNumberOfEntries"},
            vector<string>{"NewPortMappingIndex"}, entryVars, entryNames,
            [pm](ControlInvocation& inv) { return pm->getGenericPortMappingEntry(inv.inValues, inv.outValues); });
  addAction(*svc, "GetSpecificPortMappingEntry", keyVars, keyNames, valueVars, valueNames,
            [pm](ControlInvocation& inv) { return pm->getSpecificPortMappingEntry(inv.inValues, inv.outValues); });
  // The caller's address goes to the mapper along with the arguments, as it does for deletion; the
  // two queries pass only the arguments.
  addAction(*svc, "AddPortMapping", entryVars, entryNames, none, none, [pm](ControlInvocation& inv) {
    return pm->addPortMapping(netAddr(inv.clientAddress), inv.inValues);
  });
  addAction(*svc, "DeletePortMapping", keyVars, keyNames, none, none, [pm](ControlInvocation& inv) {
    return pm->deletePortMapping(netAddr(inv.clientAddress), inv.inValues);
  });
  addOutputAction(*svc, "GetExternalIPAddress", vector<string>{"ExternalIPAddress"}, none);
  return svc;
}

}  // namespace upnp
