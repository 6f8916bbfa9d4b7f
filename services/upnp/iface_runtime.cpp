/*
 * Keeps one record per configured interface in ctx.interfaces and starts or stops UPnP service on
 * it. Interface and media server configs create the record, which lives until neither kind refers
 * to it. Device rows supply the kernel index and state, address rows the address, and both paths
 * end in updateInterface. That does nothing until the context runs and a device row has set
 * deviceRef; it then hands external interfaces to the gateway hooks and restarts internal ones
 * with an SSDP socket, HTTP listener and advert timer.
 */
#include "services/upnp/iface_runtime.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/devmirror.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/mirror.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_server.h"

namespace upnp {

namespace {

const zl::u32_id D_REF(0x10001), D_FLAGS(0x10003), D_INDEX(0x10004);
const zl::string_id D_NAME(0x10006);
const zl::be32_id A_ADDR(1);
const zl::u32_id A_IF(5), A_IF_ALT(10);
// Both bits must be set: flags of 0x100 masked with 0x500 give 0x100, which is not equal, so the
// device counts as not running.
constexpr unsigned RUNNING_BITS = 0x500;
constexpr unsigned LISTEN_BACKLOG = 16;

// A_IF wins when the row has it, even if A_IF_ALT differs; a row with neither yields NO_DEV.
uint32_t rowInterface(const zl::message& row) {
  if (const uint32_t* v = row.find(A_IF)) return *v;
  return row.get(A_IF_ALT, NO_DEV);
}

InterfaceState* findOrCreate(UpnpContext& ctx, uint32_t ifId) {
  InterfaceState* ifs = ctx.find(ifId);
  if (ifs) return ifs;
  ifs = new InterfaceState;
  ifs->dev = ifId;
  ctx.interfaces[ifId] = ifs;
  return ifs;
}

void destroy(UpnpContext& ctx, uint32_t ifId) {
  InterfaceState* ifs = ctx.find(ifId);
  if (!ifs) return;
  // Connections hold a raw pointer to this record, so they must be closed before the delete.
  closeConnectionsOf(ctx, *ifs);
  ctx.interfaces.erase(ifId);
  delete ifs;
}

void requestDevice(UpnpContext& ctx, uint32_t ifId) {
  if (ctx.devices) ctx.devices->updateAsync(ifId);
}

// Looks the record up by id on every tick, so a tick for a removed or stopped interface ends here
// and does not arm the timer again.
void advertTick(UpnpContext& ctx, uint32_t ifId) {
  InterfaceState* ifs = ctx.find(ifId);
  if (!ifs || !ifs->started) return;
  if (hooks().sendAdverts) hooks().sendAdverts(*ifs, false);
  ifs->advertTimer.start(ADVERT_TICKS);
}

void closeSocket(int& fd) {
  if (fd < 0) return;
  // The watch goes first, because once closed the descriptor number can be reused by another
  // socket. Setting -1 makes a second call harmless.
  zl::getRunner()->removeSocket(fd);
  close(fd);
  fd = -1;
}

// The SSDP socket: bound to the device on port 1900, member of the group.
bool openSsdp(UpnpContext& ctx, InterfaceState& ifs) {
  // Returning true lets updateInterface go on to open the HTTP listener.
  if (!hooks().openSsdpSocket) return true;  // built without SSDP
  int fd = hooks().openSsdpSocket(ifs.ifindex, 0);
  if (fd < 0) {
    ifs.ssdpSocket = -1;
    return false;
  }
  struct ip_mreqn mreq;
  memset(&mreq, 0, sizeof mreq);
  mreq.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
  // The record keeps its address in host order, while the socket call takes network order.
  mreq.imr_address.s_addr = htonl(ifs.address);
  mreq.imr_ifindex = int(ifs.ifindex);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    printf("setsockopt IP_ADD_MEMBERSHIP: %s\n", strerror(errno));
    close(fd);
    ifs.ssdpSocket = -1;
    return false;
  }
  // Multicast leaves with a TTL of 1 by default, which confines it to the local network; 4 lets it
  // cross up to three routers.
  int ttl = 4;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    printf("setsockopt IP_MULTICAST_TTL: %s\n", strerror(errno));
    close(fd);
    ifs.ssdpSocket = -1;
    return false;
  }
  ifs.ssdpSocket = fd;
  zl::getRunner()->addSocket(fd, zl::ThinRunner::READ, [](int s, unsigned) {
    if (hooks().handleSearch) hooks().handleSearch(s);
  });
  (void)ctx;
  return true;
}

void openListener(UpnpContext& ctx, InterfaceState& ifs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printf("tcp socket: %s\n", strerror(errno));
    return;
  }
  char kname[IF_NAMESIZE + 1];
  memset(kname, 0, sizeof kname);
  // Binding to the device must precede bind(): listeners of several interfaces share HTTP_PORT on
  // the wildcard address and would otherwise collide.
  if (!if_indextoname(ifs.ifindex, kname) ||
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kname, IF_NAMESIZE) != 0) {
    printf("setsockopt SO_BINDTODEVICE: %s\n", strerror(errno));
    close(fd);
    return;
  }
  // Lets a restarted listener take the port again while old connections linger in TIME_WAIT.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    printf("setsockopt SO_REUSEADDR: %s\n", strerror(errno));
    close(fd);
    return;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(HTTP_PORT);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    printf("tcp bind: %s\n", strerror(errno));
    close(fd);
    return;
  }
  if (listen(fd, LISTEN_BACKLOG) != 0) {
    printf("tcp listen: %s\n", strerror(errno));
    close(fd);
    return;
  }
  ifs.httpSocket = fd;
  UpnpContext* c = &ctx;
  zl::getRunner()->addSocket(fd, zl::ThinRunner::READ, [c](int s, unsigned) { acceptConnection(*c, s); });
}

}  // namespace

void addInterfaceConfig(UpnpContext& ctx, const UpnpInterfaceConfig& cfg) {
  printf("add interface config devid:%u type:%u forcedIP:%u %s\n", cfg.ifId, cfg.type, cfg.forced ? 1u : 0u,
         dotted(cfg.forcedAddress).c_str());
  InterfaceState* ifs = findOrCreate(ctx, cfg.ifId);
  ifs->hasConfig = true;
  ifs->config = cfg;
  // A forced address applies at once, without waiting for an address row.
  if (cfg.forced) ifs->address = cfg.forcedAddress;
  if (ctx.running) {
    requestDevice(ctx, cfg.ifId);
    if (ctx.addresses) ctx.addresses->refreshAsync();
  }
}

void removeInterfaceConfig(UpnpContext& ctx, const UpnpInterfaceConfig& cfg) {
  printf("remove interface config devid:%u\n", cfg.ifId);
  InterfaceState* ifs = ctx.find(cfg.ifId);
  if (!ifs) return;
  // Stopping comes before the config is cleared, so the stop code still sees the old settings.
  // With media configs left, the record stays and is not stopped.
  if (ifs->mediaConfigs.empty()) stopInterface(ctx, *ifs);
  ifs->hasConfig = false;
  ifs->config = UpnpInterfaceConfig();
  if (ifs->mediaConfigs.empty()) destroy(ctx, cfg.ifId);
}

void attachMediaConfig(UpnpContext& ctx, const MediaServerConfig& cfg) {
  InterfaceState* ifs = findOrCreate(ctx, cfg.ifId);
  ifs->dev = cfg.ifId;
  // A config with an id already present replaces the earlier one.
  ifs->mediaConfigs[cfg.id] = cfg;
}

void removeMediaConfig(UpnpContext& ctx, const MediaServerConfig& cfg) {
  printf("remove interface config devid:%u\n", cfg.ifId);
  InterfaceState* ifs = ctx.find(cfg.ifId);
  if (!ifs) return;
  ifs->mediaConfigs.erase(cfg.id);
  // With media configs 1 and 2 and no interface config, removing 1 keeps the record and removing 2
  // stops and destroys it.
  if (!ifs->hasConfig && ifs->mediaConfigs.empty()) {
    stopInterface(ctx, *ifs);
    destroy(ctx, cfg.ifId);
  }
}

bool deviceFilter(UpnpContext& ctx, const zl::message& dev) {
  return ctx.find(dev.get(STD_ID, NO_DEV)) != nullptr;
}

void onDeviceChange(UpnpContext& ctx, const zl::message& dev) {
  InterfaceState* ifs = ctx.find(dev.get(STD_ID, NO_DEV));
  if (!ifs) return;
  ifs->name = dev.get(D_NAME, string());
  ifs->deviceRef = dev.get(D_REF, 0u);
  uint32_t index = dev.get(D_INDEX, 0u);
  // A row without the disabled field keeps the current value.
  bool disabled = dev.get(STD_DISABLED, ifs->disabled);
  bool running = (dev.get(D_FLAGS, 0u) & RUNNING_BITS) == RUNNING_BITS;
  // Name and deviceRef are stored above but do not cause a restart by themselves.
  if (index != ifs->ifindex || disabled != ifs->disabled || running != ifs->running) {
    ifs->ifindex = index;
    ifs->disabled = disabled;
    ifs->running = running;
    updateInterface(ctx, *ifs);
  }
}

bool addressFilter(UpnpContext& ctx, const zl::message& row) {
  if (row.get(STD_DISABLED, false)) return false;
  return ctx.find(rowInterface(row)) != nullptr;
}

void onAddressChange(UpnpContext& ctx) {
  if (!ctx.addresses) return;
  // Ids are copied and looked up again, so a change to the map during an update cannot invalidate
  // the loop.
  vector<uint32_t> ids;
  for (auto& it : ctx.interfaces) ids.push_back(it.first);
  for (uint32_t id : ids) {
    InterfaceState* ifs = ctx.find(id);
    if (!ifs) continue;
    vector<uint32_t> listed;
    for (const zl::message& row : ctx.addresses->rows())
      if (rowInterface(row) == ifs->dev) listed.push_back(ntohl(row.get(A_ADDR, 0u)));
    bool present = false;
    for (uint32_t a : listed) present = present || a == ifs->address;
    // An address still listed leaves a started interface undisturbed; a stopped one gets another
    // try, for instance after openSsdp failed.
    if (present) {
      if (!ifs->started) updateInterface(ctx, *ifs);
      continue;
    }
    // This first update runs with the old address in the record, the second with the new one. If
    // no address is listed, 0 is stored and the second update leaves an internal interface
    // stopped.
    updateInterface(ctx, *ifs);
    if (!(ifs->hasConfig && ifs->config.forced)) ifs->address = listed.empty() ? 0 : listed[0];
    updateInterface(ctx, *ifs);
  }
}

void resetInterfaces(UpnpContext& ctx) {
  for (auto& it : ctx.interfaces) {
    InterfaceState& ifs = *it.second;
    // Zero blocks updateInterface until a fresh device row arrives.
    ifs.deviceRef = 0;
    ifs.ifindex = 0;
    ifs.address = ifs.hasConfig && ifs.config.forced ? ifs.config.forcedAddress : 0;
    ifs.dev = it.first;
  }
  // External interfaces are requested before internal ones.
  for (auto& it : ctx.interfaces)
    if (it.second->external()) requestDevice(ctx, it.first);
  for (auto& it : ctx.interfaces)
    if (!it.second->external()) requestDevice(ctx, it.first);
}

void updateInterface(UpnpContext& ctx, InterfaceState& ifs) {
  if (!ctx.running || ifs.deviceRef == 0) return;
  printf("Gateway: update dev: %u %s disabled: %u running: %u ip: %s\n", ifs.dev, ifs.name.c_str(),
         ifs.disabled ? 1u : 0u, ifs.running ? 1u : 0u, dotted(ifs.address).c_str());
  if (ifs.external()) {
    if (hooks().updateGatewayState) hooks().updateGatewayState(ifs);
    if (hooks().startGateway) hooks().startGateway(ifs);
    return;
  }
  // Sockets are tied to the index and address they were opened with, so a running interface is
  // always stopped before it is started again.
  stopInternal(ctx, ifs);
  if (ifs.started || ifs.deviceRef == 0 || ifs.address == 0) return;
  printf("start int: %s %s\n", ifs.name.c_str(), dotted(ifs.address).c_str());
  if (!openSsdp(ctx, ifs)) return;
  openListener(ctx, ifs);
  uint32_t id = ifs.dev;
  UpnpContext* c = &ctx;
  // The record's key, not the pointer: the timer outlives nothing, but the
  // record may be replaced while it is armed.
  for (auto& it : ctx.interfaces)
    if (it.second == &ifs) id = it.first;
  ifs.advertTimer.setCallback([c, id] { advertTick(*c, id); });
  ifs.advertTimer.start(ADVERT_TICKS);
  if (hooks().sendAdverts) hooks().sendAdverts(ifs, false);
  ifs.started = true;
}

void stopInternal(UpnpContext& ctx, InterfaceState& ifs) {
  if (!ifs.started) return;
  printf("stop int: %s\n", ifs.name.c_str());
  // Sent while the SSDP socket is still open, since closeSocket sets it to -1.
  if (hooks().sendAdverts) hooks().sendAdverts(ifs, true);
  ifs.advertTimer.stop();
  closeSocket(ifs.ssdpSocket);
  closeSocket(ifs.httpSocket);
  ifs.started = false;
  (void)ctx;
}

// When the stopGateway hook is set it replaces stopInternal entirely, for internal interfaces too.
void stopInterface(UpnpContext& ctx, InterfaceState& ifs) {
  if (hooks().stopGateway)
    hooks().stopGateway(ifs);
  else
    stopInternal(ctx, ifs);
}

}  // namespace upnp
