// Destinations the proxy does not relay to on its own: loopback,
// link-local, unspecified and the router's own addresses. Such a request
// is refused unless an access rule with a destination test allows it.
#pragma once

#include <sys/socket.h>
#include <time.h>

// True when the address is loopback, link-local, unspecified or one of the
// addresses of this machine's interfaces (read again when `now` changes).
bool isGuardedDestination(const sockaddr* sa, time_t now);
