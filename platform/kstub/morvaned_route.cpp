/*
 * Answers IPv4 and IPv6 route lookups by asking the kernel over rtnetlink. Both entry points pass
 * the record's addresses to one shared lookup, which sends a single request on a socket of its
 * own, parses the reply into a zeroed answer and closes the socket. The record is rewritten only
 * after the lookup succeeds, so on -EINVAL it keeps the caller's values. No state outlives a call.
 */
#include "platform/kstub/morvaned_route.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kstub {

namespace {

// Starts zeroed, so an ifindex or mtu of 0 means the reply did not carry it.
struct RouteAnswer {
  unsigned char dst[16] = {}, src[16] = {}, gateway[16] = {};
  bool hasGateway = false, hasSrc = false;
  uint32_t ifindex = 0, mtu = 0;
};

// Appends at the aligned end of the message and advances nlmsg_len, so calls must follow the fixed
// header. No bounds are checked: the caller's buffer must have room. The largest request here is
// IPv6 with a source: 28 + 20 + 20 + 8 = 76 of 256 bytes.
void addAttr(struct nlmsghdr* n, unsigned short type, const void* data, unsigned len) {
  struct rtattr* a = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(n) + NLMSG_ALIGN(n->nlmsg_len));
  a->rta_type = type;
  a->rta_len = RTA_LENGTH(len);
  memcpy(RTA_DATA(a), data, len);
  n->nlmsg_len = NLMSG_ALIGN(n->nlmsg_len) + RTA_ALIGN(a->rta_len);
}

// Interface MTU through an ioctl on its name.
uint32_t ifaceMtu(uint32_t ifindex) {
  char name[IF_NAMESIZE] = {};
  // An index without an interface, 0 included, gives an MTU of 0.
  if (!if_indextoname(ifindex, name)) return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, name, strlen(name));
  uint32_t mtu = ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? uint32_t(ifr.ifr_mtu) : 0;
  close(fd);
  return mtu;
}

bool lookup(int family, const void* dst, const void* src, bool haveSrc, RouteAnswer& out) {
  unsigned alen = family == AF_INET ? 4 : 16;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // Bounds the wait for a reply to two seconds; on expiry recv returns -1 and the lookup fails.
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  alignas(struct nlmsghdr) char req[256];
  memset(req, 0, sizeof req);
  struct nlmsghdr* n = reinterpret_cast<struct nlmsghdr*>(req);
  n->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  n->nlmsg_type = RTM_GETROUTE;
  n->nlmsg_flags = NLM_F_REQUEST;
  n->nlmsg_seq = 1;
  struct rtmsg* rt = reinterpret_cast<struct rtmsg*>(NLMSG_DATA(n));
  rt->rtm_family = uint8_t(family);
  rt->rtm_dst_len = uint8_t(alen * 8);
  addAttr(n, RTA_DST, dst, alen);
  if (haveSrc) {
    rt->rtm_src_len = uint8_t(alen * 8);
    addAttr(n, RTA_SRC, src, alen);
  }
  // The protocol takes part in the lookup, so policy rules that match on UDP apply.
  uint8_t proto = IPPROTO_UDP;
  addAttr(n, RTA_IP_PROTO, &proto, 1);
  struct sockaddr_nl nl;
  memset(&nl, 0, sizeof nl);
  nl.nl_family = AF_NETLINK;
  bool ok = false;
  if (sendto(fd, req, n->nlmsg_len, 0, reinterpret_cast<struct sockaddr*>(&nl), sizeof nl) >= 0) {
    alignas(struct nlmsghdr) char buf[8192];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    // got is tested for being positive first, because the cast would turn -1 into a huge length.
    for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buf); got > 0 && NLMSG_OK(h, unsigned(got));
         h = NLMSG_NEXT(h, got)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      struct rtmsg* r = reinterpret_cast<struct rtmsg*>(NLMSG_DATA(h));
      int len = int(RTM_PAYLOAD(h));
      for (struct rtattr* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        unsigned plen = RTA_PAYLOAD(a);
        switch (a->rta_type) {
          case RTA_DST:
            if (plen == alen) memcpy(out.dst, RTA_DATA(a), alen);
            break;
          case RTA_PREFSRC:
          case RTA_SRC:
            if (plen == alen) {
              memcpy(out.src, RTA_DATA(a), alen);
              out.hasSrc = true;
            }
            break;
          case RTA_GATEWAY:
            if (plen == alen) {
              memcpy(out.gateway, RTA_DATA(a), alen);
              out.hasGateway = true;
            }
            break;
          case RTA_OIF:
            if (plen == 4) memcpy(&out.ifindex, RTA_DATA(a), 4);
            break;
          // Metrics are nested attributes, walked with a length of their own.
          case RTA_METRICS: {
            int mlen = int(plen);
            for (struct rtattr* m = static_cast<struct rtattr*>(RTA_DATA(a)); RTA_OK(m, mlen); m = RTA_NEXT(m, mlen))
              if (m->rta_type == RTAX_MTU && RTA_PAYLOAD(m) == 4) memcpy(&out.mtu, RTA_DATA(m), 4);
            break;
          }
        }
      }
      // Other route types, such as blackhole or unreachable, count as no route.
      ok = r->rtm_type == RTN_UNICAST || r->rtm_type == RTN_LOCAL;
      break;
    }
  }
  close(fd);
  // An MTU set on the route wins over the interface's.
  if (ok && !out.mtu) out.mtu = ifaceMtu(out.ifindex);
  return ok && out.ifindex;
}

}  // namespace

int morvaneRoute4(morvane_route_parameters& r) {
  RouteAnswer a;
  // A source of 0 means the caller left it open, and the kernel's choice is filled in below.
  if (!lookup(AF_INET, &r.dst, &r.src, r.src != 0, a)) return -EINVAL;
  if (a.hasSrc) memcpy(&r.src, a.src, 4);
  // Without a gateway the destination is on the link and is its own next hop.
  if (a.hasGateway)
    memcpy(&r.nexthop, a.gateway, 4);
  else
    r.nexthop = r.dst;
  r.ifindex = a.ifindex;
  r.mtu = a.mtu;
  return 0;
}

int morvaneRoute6(morvane_route6_parameters& r) {
  static const unsigned char any[16] = {};
  RouteAnswer a;
  bool haveSrc = memcmp(r.src, any, 16) != 0;
  if (!lookup(AF_INET6, r.dst, r.src, haveSrc, a)) return -EINVAL;
  memcpy(r.dst, a.dst, 16);
  if (a.hasSrc) memcpy(r.src, a.src, 16);
  // Unlike the IPv4 next hop, this stays all zeros when the route has no gateway.
  memcpy(r.gateway, a.gateway, 16);
  r.ifindex = a.ifindex;
  r.mtu = a.mtu;
  return 0;
}

}  // namespace kstub
