// The UPnP program's shared state: the settings and configuration records
// of its two tables, the runtime record of each interface (InterfaceState)
// and the context that holds them with the device model's URL maps.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/tree.h"
#include "platform/qmsg/runner.h"
#include "services/upnp/device.h"

namespace zl {
class Handler;
class DeviceMirror;
class AMapMirror;
}  // namespace zl

namespace upnp {

struct HttpConnection;
struct MediaLibrary;  // a media server's index (the media server code's)
struct GatewayState;  // a gateway interface's extra state (the gateway code's)

constexpr uint32_t IF_EXTERNAL = 1;
constexpr uint32_t IF_INTERNAL = 2;
constexpr uint32_t NO_DEV = 0xffffffffu;

// Record -1 of handler 0.
struct UpnpSettings {
  bool enabled = false;
  bool allowExternalDisable = false;
  bool showDummyMapping = true;
  bool operator==(const UpnpSettings& o) const {
    return enabled == o.enabled && allowExternalDisable == o.allowExternalDisable &&
           showDummyMapping == o.showDummyMapping;
  }
  bool operator!=(const UpnpSettings& o) const { return !(*this == o); }
};

// An object of handler 0.
struct UpnpInterfaceConfig {
  uint32_t id = 0;  // the table's object id
  bool disabled = false, dynamic = false;
  uint32_t ifId = 0;  // the network service's device id
  uint32_t type = 0;  // IF_EXTERNAL or IF_INTERNAL
  bool forced = false;
  uint32_t forcedAddress = 0;  // host order
};

// An object of handler 1.
struct MediaServerConfig {
  uint32_t id = 0;
  bool disabled = false, dynamic = false;
  uint32_t ifId = 0;
  string path;
  string friendlyName = "Belvanti Home Media Server";
  uint32_t allowedClient = 0;  // host order; 0 = any client
};

// What one media server has on its interface while the service is on.
struct MediaRuntime {
  MediaLibrary* library = nullptr;          // holds the ContentDirectory service
  UpnpService* contentDirectory = nullptr;  // the library's service
  UpnpService* connectionManager = nullptr;
  UpnpRootDevice* device = nullptr;
  string cdEventUrl, cdControlUrl, cmEventUrl, cmControlUrl;
  string status;  // empty: none set
};

// The runtime record of one interface id.
struct InterfaceState {
  InterfaceState() = default;
  InterfaceState(const InterfaceState&) = delete;
  InterfaceState& operator=(const InterfaceState&) = delete;

  bool hasConfig = false;
  UpnpInterfaceConfig config;
  map<uint32_t, MediaServerConfig> mediaConfigs;
  string name;             // device key 0x10006
  uint32_t deviceRef = 0;  // device key 0x10001; 0 = not usable yet
  uint32_t ifindex = 0;    // device key 0x10004
  bool disabled = false, running = false;
  uint32_t dev = NO_DEV;  // the interface id address rows are matched with
  uint32_t address = 0;   // host order; 0 = none
  bool started = false;
  int ssdpSocket = -1, httpSocket = -1;
  map<uint32_t, MediaRuntime> media;  // by media server id
  UpnpService* gwCommon = nullptr;      // WANCommonInterfaceConfig
  UpnpService* gwConnection = nullptr;  // WANIPConnection
  GatewayState* gateway = nullptr;
  zl::Timer advertTimer;

  bool internal() const { return hasConfig && config.type == IF_INTERNAL; }
  bool external() const { return hasConfig && config.type == IF_EXTERNAL; }
};

class UpnpContext {
 public:
  UpnpContext();
  ~UpnpContext();
  UpnpContext(const UpnpContext&) = delete;
  UpnpContext& operator=(const UpnpContext&) = delete;

  // The runtime path of the static-file directory (/zelu/etc/upnp/),
  // ending in "/".
  string etcDir;
  map<string, string> staticFiles;  // URL path -> file name
  map<int, HttpConnection*> connections;
  uint64_t acceptedConnections = 0;  // numbers the connections in accept order
  map<string, UpnpService*> controlUrls, eventUrls;
  UpnpRootDevice gateway;  // InternetGatewayDevice, /gateway_description.xml
  UpnpService* osinfo = nullptr;
  string identity;
  map<uint32_t, InterfaceState*> interfaces;  // by interface id

  UpnpSettings settings;
  bool running = false;  // the service is on
  unsigned enabledMedia = 0;
  // "Ombrelix/<version>UPnP/1.0 Belvanti UPnP/1.0"
  string serverString;

  // The program's bus endpoint and mirrors (null in unit tests).
  zl::Handler* bus = nullptr;
  zl::DeviceMirror* devices = nullptr;
  zl::AMapMirror* addresses = nullptr;
  zl::AMapMirror* disks = nullptr;

  InterfaceState* find(uint32_t ifId) const;
  InterfaceState* findBySsdpSocket(int fd) const;
  InterfaceState* findByHttpSocket(int fd) const;
};

// The program's one context (null before it is made).
UpnpContext* context();
void setContext(UpnpContext* ctx);

// "http://<address>:2828<path>".
string locationOf(uint32_t address, const string& path);
// Dotted form of a host-order IPv4 address.
string dotted(uint32_t address);

}  // namespace upnp
