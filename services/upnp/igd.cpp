// Start, stop and state of the gateway device's WAN side.
#include "services/upnp/igd.h"

#include <arpa/inet.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/lstream.h"
#include "services/upnp/gena.h"
#include "services/upnp/hooks.h"
#include "services/upnp/iface_runtime.h"

namespace upnp {

namespace {

// Brings the WAN side of one external interface up and down. startGateway adds a WAN device with
// an embedded connection device to the shared gateway tree, creates the port mapper and registers
// both services; stopGateway takes this apart again, and updateGatewayState carries status and
// address changes into the service variables. ifs.gateway marks a started side and guards against
// a second start. The tree is changed between a byebye and an alive round, so clients drop the old
// device set before they learn the new one. The runtime reaches the three functions through hooks.
const char WAN_DEVICE_UDN[] = "UUID-BELVANTI-WAN-DEVICE-";
const char WAN_CONNECTION_UDN[] = "UUID-BELVANTI-WAN-CONNECTION-DEVICE-";

// The program's log stream (topic 67).
ostream& upnpLog() {
  static const unsigned topics[] = {67, 0};
  static zl::lstream stream(topics);
  return stream;
}

void advertiseAll(UpnpContext& ctx, bool byebye) {
  // The hook is optional; without it the tree still changes, only unannounced.
  if (!hooks().sendAdverts) return;
  for (auto& e : ctx.interfaces)
    if (e.second->started) hooks().sendAdverts(*e.second, byebye);
}

IPAddr netAddr(uint32_t hostOrder) { return IPAddr{htonl(hostOrder)}; }

}  // namespace

zl::message BusNatRules::exchange(zl::message msg, unsigned cmd) {
  // Without a bus the caller gets an error message as its reply, so it can treat this like a
  // refused request.
  if (!ctx_.bus) return zl::errorMsg(ERR_NOPATH, "no bus");
  msg.set(SYS_TO, vector<uint32_t>{NAT_SERVICE, NAT_HANDLER});
  return ctx_.bus->exchangeCmd(msg, cmd, NAT_TIMEOUT_MS);
}

void BusNatRules::send(zl::message msg, unsigned cmd) {
  if (!ctx_.bus) return;
  msg.set(SYS_TO, vector<uint32_t>{NAT_SERVICE, NAT_HANDLER});
  ctx_.bus->sendCmd(msg, cmd);
}

// Both objects are made on the first call and live as long as the process, because retries outlast
// the gateway that failed. Later calls ignore their ctx. The first call dereferences ctx.bus, so
// callers check it beforehand.
NatCleanup& natCleanup(UpnpContext& ctx) {
  static BusNatRules* rules = new BusNatRules(ctx);
  static NatCleanup* cleanup = new NatCleanup(*rules, ctx.bus->looper()->runner());
  return *cleanup;
}

// stopGateway finds the device again by this string, so the identity must be the same at start and
// stop.
string wanDeviceUdn(const UpnpContext& ctx, uint32_t dev) {
  return zl::str("%s%s-%u", WAN_DEVICE_UDN, ctx.identity.c_str(), dev);
}
string wanConnectionUdn(const UpnpContext& ctx, uint32_t dev) {
  return zl::str("%s%s-%u", WAN_CONNECTION_UDN, ctx.identity.c_str(), dev);
}

void startGateway(InterfaceState& ifs) {
  UpnpContext* ctx = context();
  if (!ctx || ifs.gateway || ifs.deviceRef == 0) return;
  cout << "start ext: " << ifs.name << endl;
  advertiseAll(*ctx, true);

  UpnpDevice wan;
  wan.info.deviceType = "schemas-upnp-org:device:WANDevice:1";
  wan.info.friendlyName = "WAN Device";
  wan.info.UDN = wanDeviceUdn(*ctx, ifs.dev);
  UpnpDevice conn;
  conn.info.deviceType = "schemas-upnp-org:device:WANConnectionDevice:1";
  conn.info.friendlyName = "WAN Connection Device";
  conn.info.UDN = wanConnectionUdn(*ctx, ifs.dev);
  // The dev number in the service name keeps several external interfaces apart, for example
  // wanipconn-3 and wanipconn-4.
  ServiceRecord common = makeServiceRecord("WANCommonInterfaceConfig:1", "upnp-org", "WANCommonIFC1",
                                           zl::str("wancommonifc-%u", ifs.dev), "");
  ServiceRecord ipconn =
      makeServiceRecord("WANIPConnection:1", "upnp-org", "WANIPConn1", zl::str("wanipconn-%u", ifs.dev), "");
  conn.services.push_back(ipconn);
  wan.services.push_back(common);
  wan.devices.push_back(conn);
  ctx->gateway.devices.push_back(wan);
  addStaticFile(*ctx, common.SCPDURL, "wancommonifcfg.xml");
  addStaticFile(*ctx, ipconn.SCPDURL, "wanipconn.xml");

  GatewayState* gw = new GatewayState(*ctx);
  gw->interfaceId = ifs.dev;
  // Preset here, so the updateGatewayState call at the end sees no address change and sets only
  // the status.
  gw->externalAddress = ifs.address;
  gw->allowExternalDisable = ctx->settings.allowExternalDisable;
  gw->dummyShown = ctx->settings.showDummyMapping;
  gw->mapper = new PortMapper(gw->rules, ifs.dev, netAddr(ifs.address), gw->dummyShown);
  ifs.gateway = gw;
  ifs.gwCommon = makeWanCommonService(*ctx, ifs);
  ifs.gwConnection = makeWanIpService(*ctx, ifs);
  UpnpService* ipsvc = ifs.gwConnection;
  gw->mapper->onCountChange = [ipsvc](unsigned n) {
    setVariableValue(*ipsvc, "PortMappingNumberOfEntries", zl::str("%u", n));
  };
  gw->mapper->onLog = [](const string& line) { upnpLog() << line << endl; };
  registerService(*ctx, common, *ifs.gwCommon);
  registerService(*ctx, ipconn, *ifs.gwConnection);

  updateGatewayState(ifs);
  advertiseAll(*ctx, false);
}

void stopGateway(InterfaceState& ifs) {
  UpnpContext* ctx = context();
  if (!ctx) return;
  // The runtime uses this hook for internal interfaces too, which have no gateway part to
  // dismantle.
  if (!ifs.external()) {
    stopInternal(*ctx, ifs);
    return;
  }
  GatewayState* gw = ifs.gateway;
  if (!gw) return;
  cout << "stop ext: " << ifs.name << endl;
  string udn = wanDeviceUdn(*ctx, ifs.dev);
  vector<UpnpDevice>& devs = ctx->gateway.devices;
  for (unsigned i = 0; i < devs.size(); ++i) {
    if (devs[i].info.UDN != udn) continue;
    // The byebye has to go out while the device is still in the tree, since the adverts follow the
    // tree's contents.
    advertiseAll(*ctx, true);
    devs.erase(devs.begin() + i);
    advertiseAll(*ctx, false);
    break;
  }
  if (ifs.gwCommon) unregisterService(*ctx, *ifs.gwCommon);
  if (ifs.gwConnection) unregisterService(*ctx, *ifs.gwConnection);
  delete ifs.gwCommon;
  ifs.gwCommon = nullptr;
  // Rules whose removal is not confirmed stay on the retry list, so none is
  // left in the firewall without a record.
  vector<uint32_t> failed = gw->mapper->removeAllRules();
  if (!failed.empty() && ctx->bus) natCleanup(*ctx).add(failed);
  // Deleted only after removeAllRules, because the mapper's onCountChange callback writes to this
  // service. The mapper goes before gw, whose rules object it was built on.
  delete ifs.gwConnection;
  ifs.gwConnection = nullptr;
  delete gw->mapper;
  delete gw;
  ifs.gateway = nullptr;
}

void updateGatewayState(InterfaceState& ifs) {
  GatewayState* gw = ifs.gateway;
  if (!gw || !ifs.gwConnection) return;
  // Disabled wins over running: an interface with both flags set reports Disconnected.
  const char* status = ifs.disabled ? "Disconnected" : ifs.running ? "Connected" : "Connecting";
  setVariableValue(*ifs.gwConnection, "ConnectionStatus", status);
  // An address of 0 leaves the last known one in place, and an unchanged address causes no new
  // event or mapper update.
  if (ifs.address && ifs.address != gw->externalAddress) {
    string dotted = netAddr(ifs.address).str();
    cout << "set external ip " << dotted << endl;
    gw->externalAddress = ifs.address;
    setVariableValue(*ifs.gwConnection, "ExternalIPAddress", dotted);
    upnpLog() << "new external ip: " << dotted << endl;
    gw->mapper->setExternalAddress(netAddr(ifs.address));
  }
}

namespace {

void install(UpnpHooks& h) {
  h.startGateway = &startGateway;
  h.stopGateway = &stopGateway;
  h.updateGatewayState = &updateGatewayState;
}

UpnpPart part(&install);

}  // namespace

}  // namespace upnp
