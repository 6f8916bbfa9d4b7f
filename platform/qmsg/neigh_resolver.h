// Asynchronous next-hop resolution on real sockets: ARP requests on a
// packet socket of the interface, and IPv6 neighbour solicitations on an
// ICMPv6 socket bound to it. The resolver asks once a second, three times
// at most, and reports the answer's MAC once (an empty MAC when nobody
// answered). The owner keeps the resolver and deletes it to stop it; it
// may do so from the callback.
#pragma once

#include "core/addr.h"
#include "core/function.h"

namespace zl {

class NeighResolver {
 public:
  virtual ~NeighResolver() {}
};

typedef function<void(const MacAddr&)> NeighCallback;

// nextHop in network order. Null when the interface has no usable socket
// (the callback is not called then).
NeighResolver* createArpResolver(unsigned ifindex, unsigned nextHop, NeighCallback cb);
// Solicits `gateway` from `source` (:: lets the kernel pick the source).
NeighResolver* createNdResolver(unsigned ifindex, const IPAddr6& source, const IPAddr6& gateway,
                                NeighCallback cb);

}  // namespace zl
