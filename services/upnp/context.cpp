/*
 * Owns the program's shared UPnP state, with lookups by interface id or socket, and builds the
 * URLs that point at its HTTP server.
 */
#include "services/upnp/context.h"

#include <stdio.h>

#include "platform/qmsg/root.h"
#include "services/upnp/http_server.h"

namespace upnp {

namespace {
UpnpContext* g_context = nullptr;
}  // namespace

UpnpContext* context() { return g_context; }
void setContext(UpnpContext* ctx) { g_context = ctx; }

UpnpContext::UpnpContext() : etcDir(zl::rootPath("/zelu/etc/upnp/")) {
  gateway.info.deviceType = "schemas-upnp-org:device:InternetGatewayDevice:1";
  gateway.descriptionPath = "/gateway_description.xml";
}

// Connections go first, while the interfaces still exist. closeConnection() has to take its entry
// out of the map, or this loop would not end.
UpnpContext::~UpnpContext() {
  while (!connections.empty()) closeConnection(*this, connections.begin()->second);
  for (auto& it : interfaces) delete it.second;
  interfaces.clear();
  delete osinfo;
  osinfo = nullptr;
  // Only the published context clears the pointer; destroying another one leaves it alone.
  if (g_context == this) g_context = nullptr;
}

InterfaceState* UpnpContext::find(uint32_t ifId) const {
  auto it = interfaces.find(ifId);
  return it == interfaces.end() ? nullptr : it->second;
}

InterfaceState* UpnpContext::findBySsdpSocket(int fd) const {
  // -1 marks a socket that is not open, so searching for it would match an idle interface.
  if (fd < 0) return nullptr;
  for (auto& it : interfaces)
    if (it.second->ssdpSocket == fd) return it.second;
  return nullptr;
}

InterfaceState* UpnpContext::findByHttpSocket(int fd) const {
  if (fd < 0) return nullptr;
  for (auto& it : interfaces)
    if (it.second->httpSocket == fd) return it.second;
  return nullptr;
}

string dotted(uint32_t a) {
  char buf[20];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

string locationOf(uint32_t address, const string& path) {
  char buf[64];
  snprintf(buf, sizeof buf, "http://%s:%u", dotted(address).c_str(), HTTP_PORT);
  return buf + path;
}

}  // namespace upnp
