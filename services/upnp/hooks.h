// The points where the program's parts meet: the HTTP dispatcher hands
// SOAP POSTs, SUBSCRIBE/UNSUBSCRIBE and media items on, the interface
// runtime starts and stops SSDP and the gateway side, the service switch
// builds and destroys the media servers.
//
// Each part fills its entries from a static UpnpPart in one of its own
// files:
//
//   static void install(upnp::UpnpHooks& h) { h.handleControl = &handleControl; }
//   static upnp::UpnpPart part(&install);
//
// The program and the tests link the whole upnpcore archive, so every
// part's registration runs before main. An entry left empty is skipped by
// the caller (or answered 501 / 404 by the dispatcher).
#pragma once

#include <stdint.h>

#include "core/string.h"

namespace upnp {

struct HttpMessage;
struct HttpConnection;
struct InterfaceState;
class UpnpService;
class UpnpContext;

enum MediaLookup : int { MEDIA_FOUND = 0, MEDIA_BAD_SALT = 1, MEDIA_NOT_FOUND = 2 };

struct UpnpHooks {
  // --- HTTP dispatcher: fill `resp` for the selected service.
  void (*handleControl)(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req);
  void (*handleSubscribe)(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req);
  void (*handleUnsubscribe)(HttpMessage& resp, UpnpService& svc, HttpConnection& conn, const HttpMessage& req);
  // A media item of server `serverId` on `ifs`: MEDIA_FOUND fills the file
  // path and MIME type; MEDIA_BAD_SALT when `salt` is not the library's;
  // MEDIA_NOT_FOUND when the library is busy, the index is past its items
  // or the item has no MIME type.
  int (*mediaItem)(InterfaceState& ifs, uint32_t serverId, const string& salt, uint32_t index, string& path,
                   string& mime);

  // --- SSDP announcer.
  // A UDP socket bound to the device of `ifindex`, port 1900, address
  // `bindAddr` (host order, 0 = any), SO_REUSEADDR; -1 on failure.
  int (*openSsdpSocket)(uint32_t ifindex, uint32_t bindAddr);
  // Read callback of an interface's SSDP socket.
  void (*handleSearch)(int fd);
  // Alive (byebye false) or byebye burst for every root device of `ifs`.
  void (*sendAdverts)(InterfaceState& ifs, bool byebye);

  // --- Eventing.
  // Ends every subscription and delivery of `svc` (at disable and when a
  // service is destroyed; must tolerate svc.gena == null).
  void (*endSubscriptions)(UpnpService& svc);

  // --- Gateway device (external interfaces).
  void (*updateGatewayState)(InterfaceState& ifs);
  void (*startGateway)(InterfaceState& ifs);
  // Stops any interface: the WAN side of an external one, stopInternal for
  // the others. When empty, the runtime calls stopInternal itself.
  void (*stopGateway)(InterfaceState& ifs);

  // --- Media servers.
  // Builds the devices, libraries and services of every media server of
  // `ifs` (the service is being enabled).
  void (*buildMediaServers)(InterfaceState& ifs);
  // Clears their status texts and destroys them with their URL entries
  // (the service is being disabled).
  void (*destroyMediaServers)(InterfaceState& ifs);
  // The disks changed: every library of `ifs` indexes again.
  void (*reindexMedia)(InterfaceState& ifs);
};

// The program's hooks (all entries empty until the parts install theirs).
UpnpHooks& hooks();

struct UpnpPart {
  explicit UpnpPart(void (*install)(UpnpHooks&)) { install(hooks()); }
};

}  // namespace upnp
