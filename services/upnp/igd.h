// The WAN side of the Internet gateway device, one per external interface
// that runs: a WAN device (WANCommonInterfaceConfig: link properties and
// counters) with an embedded WAN connection device (WANIPConnection:
// connection status, external address, port mappings), under the gateway
// root device.
//
// The hooks startGateway, stopGateway and updateGatewayState are installed
// for the interface runtime. Requests to the network service go through the
// context's bus handler.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"
#include "services/upnp/context.h"
#include "services/upnp/portmap.h"
#include "services/upnp/portmap_cleanup.h"

namespace upnp {

constexpr uint32_t NET_SERVICE = 20, NET_DEVICES = 0;
constexpr unsigned NET_TIMEOUT_MS = 6000;
// Statistics fields of a [20,0] object read with STD_FLAGS 2.
constexpr uint32_t STAT_BYTES_RECEIVED = 0x100fc, STAT_BYTES_SENT = 0x100fd;
constexpr uint32_t STAT_PACKETS_RECEIVED = 0x100fe, STAT_PACKETS_SENT = 0x100ff;

// Rule requests to [20, 5] over the context's bus handler.
class BusNatRules : public NatRules {
 public:
  explicit BusNatRules(UpnpContext& ctx) : ctx_(ctx) {}
  zl::message exchange(zl::message msg, unsigned cmd) override;
  void send(zl::message msg, unsigned cmd) override;

 private:
  UpnpContext& ctx_;
};

// The gateway code's part of an external InterfaceState (ifs.gateway): its
// presence is the "WAN side started" mark.
struct GatewayState {
  explicit GatewayState(UpnpContext& ctx) : rules(ctx) {}
  uint32_t interfaceId = 0;      // the interface's dev
  uint32_t externalAddress = 0;  // host order; 0 = none seen
  bool allowExternalDisable = false;
  bool dummyShown = true;
  BusNatRules rules;
  PortMapper* mapper = nullptr;
};

void startGateway(InterfaceState& ifs);
void stopGateway(InterfaceState& ifs);
void updateGatewayState(InterfaceState& ifs);

// Registers an action without handler whose outputs are the values of
// `variables`, named `names` or, when it is empty, "New" + each name.
void addOutputAction(UpnpService& svc, const string& name, const vector<string>& variables,
                     const vector<string>& names);

// The two services of one WAN side (variables and actions).
UpnpService* makeWanCommonService(UpnpContext& ctx, InterfaceState& ifs);
UpnpService* makeWanIpService(UpnpContext& ctx, InterfaceState& ifs);

// The counters of an interface: false (the error printed) when the network
// service refused or did not answer.
struct LinkCounters {
  uint64_t bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsReceived = 0;
};
bool readCounters(UpnpContext& ctx, uint32_t interfaceId, LinkCounters& out);

// The process's retry list of rule removals that failed at a stop (made
// with the first stop that needs it).
NatCleanup& natCleanup(UpnpContext& ctx);

// The UDNs of the two devices of interface `dev`.
string wanDeviceUdn(const UpnpContext& ctx, uint32_t dev);
string wanConnectionUdn(const UpnpContext& ctx, uint32_t dev);

}  // namespace upnp
