/*
 * Judges whether an address is one the proxy must not reach unasked. IPv4 and IPv4-mapped
 * addresses share one test, other IPv6 addresses have their own, and a different family counts as
 * guarded. Fixed ranges are tried first, then the interface addresses, kept in one static list
 * between calls with the same time.
 */
#include "services/velcache/destination.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>

#include "core/vector.h"

namespace {

struct Own {
  time_t readAt = -1;
  vector<in_addr> v4;
  vector<in6_addr> v6;
};

Own& own(time_t now) {
  static Own o;
  if (o.readAt == now) return o;
  o.readAt = now;
  o.v4.clear();
  o.v6.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return o;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET)
      o.v4.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    else if (i->ifa_addr->sa_family == AF_INET6)
      o.v6.push_back(reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
  }
  freeifaddrs(list);
  return o;
}

bool guarded4(in_addr a, time_t now) {
  uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) == 127 || (h >> 16) == 0xa9fe || h == 0) return true;
  for (const in_addr& o : own(now).v4)
    if (o.s_addr == a.s_addr) return true;
  return false;
}

}  // namespace

bool isGuardedDestination(const sockaddr* sa, time_t now) {
  if (sa->sa_family == AF_INET) return guarded4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, now);
  if (sa->sa_family != AF_INET6) return true;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    memcpy(&v4, a.s6_addr + 12, 4);
    return guarded4(v4, now);
  }
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  for (const in6_addr& o : own(now).v6)
    if (memcmp(&o, &a, sizeof a) == 0) return true;
  return false;
}
