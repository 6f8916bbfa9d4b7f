/*
 * Announces the root devices of an interface over multicast and answers searches for them.
 * sendAdverts and handleSearch pick devices by the same rule, collect each device's entries into a
 * map of its own and pass it to a sender that emits one datagram per entry. Announcements use the
 * interface's long-lived socket, while search answers use a short-lived second one. A search has
 * to be parsed, come from a local network and pass the rate limit, in that order, before that
 * socket is opened. The filter state is shared by all interfaces and lives as long as the process.
 */
#include "services/upnp/ssdp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/upnp/context.h"
#include "services/upnp/device.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_message.h"
#include "services/upnp/ssdp_filter.h"

namespace upnp {

namespace {

sockaddr_in groupAddress() {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(SSDP_PORT);
  inet_pton(AF_INET, SSDP_GROUP, &sa.sin_addr);
  return sa;
}

string maxAgeText() {
  char buf[32];
  snprintf(buf, sizeof(buf), "max-age=%u", SSDP_MAX_AGE);
  return string(buf);
}

string groupHost() {
  char buf[40];
  snprintf(buf, sizeof(buf), "%s:%u", SSDP_GROUP, SSDP_PORT);
  return string(buf);
}

// Returns a reference, so the case without a context needs an object that outlives the call; the
// static empty string is that object.
const string& serverString() {
  static const string none;
  UpnpContext* ctx = context();
  return ctx ? ctx->serverString : none;
}

string gatewayPath(const UpnpContext& ctx) {
  return ctx.gateway.descriptionPath.empty() ? string("/gateway_description.xml") : ctx.gateway.descriptionPath;
}

// State of the search filters, one for the process.
struct SearchFilters {
  SearchLimiter limiter;
  NetworkCache networks;
  // Read once, when the filters are first built, so changing the environment afterwards has no
  // effect.
  bool limitLifted = searchLimitLifted();
};

SearchFilters& filters() {
  // Created by the first search that gets as far as the filters. Buckets and cached networks must
  // survive between calls, otherwise each search would start with a full allowance.
  static SearchFilters f;
  return f;
}

}  // namespace

int openSsdpSocket(uint32_t ifindex, uint32_t bindAddr) {
  // Non-blocking keeps a full send buffer from stalling the program's loop, and close-on-exec
  // keeps the descriptor out of programs it starts.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    cout << "udp socket: " << strerror(errno) << endl;
    return -1;
  }
  char name[IF_NAMESIZE] = {0};
  // Ties the socket to one interface by name, so multicast leaves there whatever the routing table
  // prefers. The index is resolved first; a vanished interface fails here and shares the message
  // of the option.
  if (if_indextoname(ifindex, name) == nullptr ||
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) != 0) {
    cout << "udp setsockopt SO_BINDTODEVICE: " << strerror(errno) << endl;
    close(fd);
    return -1;
  }
  int one = 1;
  // Has to precede bind. handleSearch opens its answer socket while the receiving one still holds
  // port 1900, and the second bind would fail without this option on both.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    cout << "setsockopt SO_REUSEADDR: " << strerror(errno) << endl;
    close(fd);
    return -1;
  }
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(SSDP_PORT);
  sa.sin_addr.s_addr = htonl(bindAddr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    cout << "udp bind: " << strerror(errno) << endl;
    close(fd);
    return -1;
  }
  return fd;
}

void sendSsdpNotify(int fd, const string& location, bool byebye, const UsnMap& map) {
  // Headers common to the burst are built once and copied for each entry. A byebye carries no
  // CACHE-CONTROL, LOCATION or SERVER, since it withdraws an entry and describes nothing to fetch.
  HttpMessage base;
  base.startLine = "NOTIFY * HTTP/1.1";
  addHeader(base, "HOST", groupHost());
  if (!byebye) {
    addHeader(base, "CACHE-CONTROL", maxAgeText());
    addHeader(base, "LOCATION", location);
  }
  sockaddr_in to = groupAddress();
  for (const UsnMap::Entry& e : map.entries()) {
    HttpMessage msg = base;
    addHeader(msg, "NT", e.nt);
    addHeader(msg, "NTS", byebye ? string("ssdp:byebye") : string("ssdp:alive"));
    if (!byebye) addHeader(msg, "SERVER", serverString());
    addHeader(msg, "USN", e.usn);
    string text = serializeMessage(msg);
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The sign is tested first because -1 cast to size_t would look like a huge count. A short
    // send does not set errno, so EMSGSIZE stands in for it. A failure is printed and the
    // remaining entries are still sent.
    if (n < 0 || size_t(n) < text.size())
      cout << "advert sendto failed: " << strerror(n < 0 ? errno : EMSGSIZE) << ", skdiscov=" << fd << endl;
  }
}

void sendAdverts(InterfaceState& ifs, bool byebye) {
  cout << "sendAdverts " << ifs.name << " " << (byebye ? 1 : 0) << endl;
  UpnpContext* ctx = context();
  if (!ctx || ifs.ssdpSocket < 0) return;
  // The setting is read at the moment of sending, so the gateway's byebye has to go out while
  // enabled is still true; once it is cleared the gateway is skipped.
  if (ctx->settings.enabled && ifs.internal()) {
    UsnMap map;
    collectRootUsns(ctx->gateway, map);
    sendSsdpNotify(ifs.ssdpSocket, locationOf(ifs.address, gatewayPath(*ctx)), byebye, map);
  }
  for (auto it = ifs.media.begin(); it != ifs.media.end(); ++it) {
    const UpnpRootDevice* dev = it->second.device;
    if (!dev) continue;
    // A fresh map per device, because every entry in a burst shares one LOCATION and each device
    // has its own description path.
    UsnMap map;
    dev->collectUsns(map);
    sendSsdpNotify(ifs.ssdpSocket, locationOf(ifs.address, dev->descriptionPath), byebye, map);
  }
}

void sendSearchResponse(int fd, const string& searchTarget, const string& location, const UsnMap& map,
                        uint32_t requesterAddr, uint16_t requesterPort) {
  bool all = searchTarget == "ssdp:all";
  HttpMessage base;
  setStatus(base, 200);
  addHeader(base, "CACHE-CONTROL", maxAgeText());
  addHeader(base, "EXT", string());
  addHeader(base, "LOCATION", location);
  addHeader(base, "SERVER", serverString());
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(requesterPort);
  to.sin_addr.s_addr = htonl(requesterAddr);
  for (const UsnMap::Entry& e : map.entries()) {
    if (!all && e.nt != searchTarget) continue;
    HttpMessage msg = base;
    // The answer names the entry's own type, not the text asked for. For ssdp:all the two differ,
    // and the requester learns from ST what each datagram describes.
    addHeader(msg, "ST", e.nt);
    addHeader(msg, "USN", e.usn);
    string text = serializeMessage(msg);
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n < 0 || size_t(n) < text.size()) cout << "search sendto failed" << endl;
  }
}

// Handles one datagram per call. Every refusal is a silent or printed return, so a search that is
// not answered costs no socket and sends nothing.
void handleSearch(int fd) {
  char buf[SSDP_RECV_BUFFER];
  sockaddr_in from;
  socklen_t fromLen = sizeof(from);
  memset(&from, 0, sizeof(from));
  ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  // Covers errors, a wake-up with nothing to read and an empty datagram alike. A datagram longer
  // than the buffer is cut to its size by recvfrom.
  if (n < 1) {
    cout << "search recvfrom failed" << endl;
    return;
  }
  UpnpContext* ctx = context();
  InterfaceState* ifs = ctx ? ctx->findBySsdpSocket(fd) : nullptr;
  if (!ifs) {
    // The datagram is read and dropped: the socket stays quiet and the
    // program goes on serving the others.
    cout << "findDevice: search on unknown socket " << fd << " ignored" << endl;
    return;
  }
  string target;
  if (!parseSearch(buf, unsigned(n), target)) return;
  if (from.sin_family != AF_INET) return;
  uint32_t sender = ntohl(from.sin_addr.s_addr);
  uint16_t port = ntohs(from.sin_port);
  SearchFilters& f = filters();
  uint64_t now = monotonicMs();
  // The network test comes before the limiter, so senders from elsewhere never take up one of its
  // buckets. Both use the same time reading.
  if (!f.networks.inside(ifs->ifindex, sender, now)) return;
  if (!f.limitLifted && !f.limiter.allow(sender, now)) return;

  // Binding to the interface address makes the answers come from that address and port 1900. One
  // socket serves all devices below, and nothing returns between here and the close.
  int out = openSsdpSocket(ifs->ifindex, ifs->address);
  if (out < 0) return;
  if (ctx->settings.enabled && ifs->internal()) {
    UsnMap map;
    collectRootUsns(ctx->gateway, map);
    sendSearchResponse(out, target, locationOf(ifs->address, gatewayPath(*ctx)), map, sender, port);
  }
  for (auto it = ifs->media.begin(); it != ifs->media.end(); ++it) {
    const UpnpRootDevice* dev = it->second.device;
    if (!dev) continue;
    UsnMap map;
    dev->collectUsns(map);
    sendSearchResponse(out, target, locationOf(ifs->address, dev->descriptionPath), map, sender, port);
  }
  close(out);
}

namespace {

void install(UpnpHooks& h) {
  h.openSsdpSocket = &openSsdpSocket;
  h.handleSearch = &handleSearch;
  h.sendAdverts = &sendAdverts;
}

UpnpPart part(&install);

}  // namespace

}  // namespace upnp
