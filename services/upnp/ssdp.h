// The SSDP announcer: NOTIFY alive/byebye bursts for the root devices of an
// internal interface, and answers to M-SEARCH requests received on its
// socket (UDP 1900, member of 239.255.255.250, multicast TTL 4).
//
// The devices of an interface: the gateway device while the service's
// `enabled` setting is on and the interface is internal, then every media
// server on it in id order. Answers go only to senders inside one of the
// receiving interface's IPv4 networks, at most 10 searches a second per
// sender (burst 20); each answer burst leaves from a socket opened for that
// search, bound to the interface address and port 1900, closed afterwards.
//
// The program installs these as its SSDP hooks (hooks.h).
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "services/upnp/ssdp_search.h"

namespace upnp {

class UsnMap;
struct InterfaceState;
class UpnpContext;

// A UDP socket bound to the device of `ifindex`, SO_REUSEADDR, bound to
// `bindAddr` (host order; 0 = any) port 1900; -1 on failure (printed).
int openSsdpSocket(uint32_t ifindex, uint32_t bindAddr);

// One NOTIFY per entry of `map`, sent to 239.255.255.250:1900 on `fd`.
void sendSsdpNotify(int fd, const string& location, bool byebye, const UsnMap& map);
// Alive (byebye false) or byebye burst for every root device of `ifs`.
void sendAdverts(InterfaceState& ifs, bool byebye);

// Read callback of an interface's SSDP socket (the program's context).
void handleSearch(int fd);
// Answers one search on `fd` for one root device: every entry for
// "ssdp:all", otherwise the entries whose NT equals the target.
void sendSearchResponse(int fd, const string& searchTarget, const string& location, const UsnMap& map,
                        uint32_t requesterAddr, uint16_t requesterPort);

}  // namespace upnp
