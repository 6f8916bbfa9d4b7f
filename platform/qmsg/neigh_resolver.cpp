/*
 * Finds the link-layer address of a neighbour, by ARP for IPv4 and by neighbour solicitation for
 * IPv6, and reports it once through a callback. The create functions open and set up a socket,
 * build the resolver and send the first request through begin(), or return null when a needed step
 * fails. After that the runner drives it: readable() passes packets to the subclass's answer(),
 * and tick() either asks again or reports. An empty MAC in the report means that no answer came.
 */
#include "platform/qmsg/neigh_resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/runner.h"

namespace zl {

namespace {

// Without an answer the requests go out at about 0, 1 and 2 seconds, and the failure is reported
// at about 3.
const unsigned TRIES = 3;
const unsigned RETRY_TICKS = 100;  // 1 s

// MAC and IPv4 address of an interface; false when it has no name.
bool ifaceFacts(unsigned ifindex, char* name, MacAddr& mac, uint32_t& addr) {
  // The outputs are zeroed first because a failed ioctl below is not an error: the function still
  // returns true, with that value left at zero.
  memset(mac.b, 0, sizeof mac.b);
  addr = 0;
  if (!if_indextoname(ifindex, name)) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // At most IFNAMSIZ - 1 bytes are copied into the zeroed struct, so the name stays terminated.
  memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  // Both requests write their result into the same union of ifr, so the MAC is copied out before
  // the address is asked for. The name lies outside that union and serves both.
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(mac.b, ifr.ifr_hwaddr.sa_data, 6);
  if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
    struct sockaddr_in sa;
    memcpy(&sa, &ifr.ifr_addr, sizeof sa);
    addr = sa.sin_addr.s_addr;
  }
  close(fd);
  return true;
}

// The common part: the socket, the retry timer and the one report. The
// answer is reported from the timer, never from inside the socket's
// callback, so the owner may delete the resolver there.
class Resolver : public NeighResolver {
 public:
  Resolver(int fd, NeighCallback cb) : fd_(fd), cb_(static_cast<NeighCallback&&>(cb)) {
    memset(answer_.b, 0, sizeof answer_.b);
    timer_.setCallback([this] { tick(); });
    getRunner()->addSocket(fd_, ThinRunner::READ, [this](int, unsigned) { readable(); });
  }
  ~Resolver() override {
    timer_.stop();
    // The runner must forget the descriptor before it is closed, as its number can be reused at
    // once. The resolver owns fd_.
    getRunner()->removeSocket(fd_);
    close(fd_);
  }
  // Separate from the constructor because tick() calls the virtual ask(), which needs the derived
  // object to be complete.
  void begin() { tick(); }

 protected:
  // Sends one request. Both versions ignore a failed send; the next tick simply tries again.
  virtual void ask() = 0;
  // One received packet: true with the MAC when it is the answer.
  virtual bool answer(const unsigned char* p, size_t n, MacAddr& mac) = 0;
  int fd_;

 private:
  void readable() {
    unsigned char buf[1500];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      // Reads until nothing is left. Packets that arrive after the answer are still taken off the
      // socket but ignored.
      if (n < 0) return;
      MacAddr mac;
      // An empty MAC is not accepted as an answer, since the callback could not tell it from a
      // failure.
      if (!done_ && answer(buf, size_t(n), mac) && !mac.empty()) {
        answer_ = mac;
        done_ = true;
        timer_.start(0);
      }
    }
  }
  void tick() {
    // With no answer, calls one to three ask and the fourth falls through to report. Once done_ is
    // set, the next call reports whatever tries_ says.
    if (!done_ && tries_ < TRIES) {
      ++tries_;
      ask();
      timer_.start(RETRY_TICKS);
      return;
    }
    if (reported_) return;
    reported_ = true;
    // The callback and its argument are copied to the stack because deleting the resolver inside
    // the call destroys the members. Nothing may touch this afterwards.
    NeighCallback cb = cb_;
    MacAddr mac = answer_;
    cb(mac);  // may delete this
  }

  NeighCallback cb_;
  Timer timer_;
  MacAddr answer_;
  unsigned tries_ = 0;
  bool done_ = false, reported_ = false;
};

// On a SOCK_DGRAM packet socket the kernel adds and strips the Ethernet header, so the buffers
// here begin with the ARP header.
class ArpResolver : public Resolver {
 public:
  ArpResolver(int fd, unsigned ifindex, const MacAddr& mac, uint32_t self, uint32_t target, NeighCallback cb)
      : Resolver(fd, static_cast<NeighCallback&&>(cb)), ifindex_(ifindex), mac_(mac), self_(self), target_(target) {}

 private:
  void ask() override {
    // Hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address lengths 6 and 4, operation 1
    // (request). The sender's MAC goes to offset 8 and its IPv4 address to 14, the wanted address
    // to 24; the target MAC at 18 stays zero, as it is what we ask for.
    unsigned char req[28] = {0, 1, 8, 0, 6, 4, 0, 1};
    memcpy(req + 8, mac_.b, 6);
    memcpy(req + 14, &self_, 4);
    memcpy(req + 24, &target_, 4);
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = int(ifindex_);
    ll.sll_protocol = htons(ETH_P_ARP);
    ll.sll_halen = 6;
    // Broadcast, because the owner of the address is not yet known.
    memset(ll.sll_addr, 0xff, 6);
    (void)!sendto(fd_, req, sizeof req, 0, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll);
  }
  bool answer(const unsigned char* p, size_t n, MacAddr& mac) override {
    // A reply (operation 2) of Ethernet/IPv4 from the address asked.
    if (n < 28 || p[0] != 0 || p[1] != 1 || p[2] != 8 || p[3] != 0 || p[4] != 6 || p[5] != 4 || p[6] != 0 ||
        p[7] != 2 || memcmp(p + 14, &target_, 4) != 0)
      return false;
    // In a reply the sender fields describe the neighbour: its MAC at offset 8, its IPv4 address
    // at 14.
    memcpy(mac.b, p + 8, 6);
    return true;
  }
  unsigned ifindex_;
  MacAddr mac_;
  uint32_t self_, target_;
};

class NdResolver : public Resolver {
 public:
  NdResolver(int fd, unsigned ifindex, const MacAddr& mac, const IPAddr6& target, NeighCallback cb)
      : Resolver(fd, static_cast<NeighCallback&&>(cb)), ifindex_(ifindex), mac_(mac), target_(target) {}

 private:
  void ask() override {
    // Neighbour solicitation with our link-layer address; the kernel fills
    // in the checksum of an ICMPv6 socket.
    unsigned char ns[32] = {ND_NEIGHBOR_SOLICIT, 0};
    memcpy(ns + 8, target_.b, 16);
    ns[24] = ND_OPT_SOURCE_LINKADDR;
    // Option lengths count units of 8 bytes: two bytes of type and length plus the six of the MAC
    // make one unit.
    ns[25] = 1;
    memcpy(ns + 26, mac_.b, 6);
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    static const unsigned char solicited[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
    memcpy(to.sin6_addr.s6_addr, solicited, 13);
    // The solicited-node group is ff02::1:ff00:0 with the target's last three bytes:
    // fe80::1234:5678 is asked at ff02::1:ff34:5678.
    memcpy(to.sin6_addr.s6_addr + 13, target_.b + 13, 3);
    // A link-local group exists on every link, so the interface has to be named.
    to.sin6_scope_id = ifindex_;
    (void)!sendto(fd_, ns, sizeof ns, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  }
  bool answer(const unsigned char* p, size_t n, MacAddr& mac) override {
    if (n < 24 || p[0] != ND_NEIGHBOR_ADVERT || memcmp(p + 8, target_.b, 16) != 0) return false;
    // The target link-layer address option.
    for (size_t o = 24; o + 8 <= n && p[o + 1];) {
      // For a 32-byte advertisement, o is 24 and a length byte of 1 gives len 8, ending exactly at
      // n, with the MAC in bytes 26-31. A zero length ends the loop, which would otherwise never
      // advance.
      size_t len = size_t(p[o + 1]) * 8;
      if (o + len > n) break;
      if (p[o] == ND_OPT_TARGET_LINKADDR && len >= 8) {
        memcpy(mac.b, p + o + 2, 6);
        return true;
      }
      o += len;
    }
    return false;
  }
  unsigned ifindex_;
  MacAddr mac_;
  IPAddr6 target_;
};

}  // namespace

NeighResolver* createArpResolver(unsigned ifindex, unsigned nextHop, NeighCallback cb) {
  char name[IF_NAMESIZE] = {};
  MacAddr mac;
  uint32_t self = 0;
  if (!ifaceFacts(ifindex, name, mac, self)) return nullptr;
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) return nullptr;
  struct sockaddr_ll ll;
  memset(&ll, 0, sizeof ll);
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = int(ifindex);
  ll.sll_protocol = htons(ETH_P_ARP);
  // Binding limits reception to ARP packets of this interface.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) != 0) {
    close(fd);
    return nullptr;
  }
  ArpResolver* r = new ArpResolver(fd, ifindex, mac, self, nextHop, static_cast<NeighCallback&&>(cb));
  r->begin();
  return r;
}

NeighResolver* createNdResolver(unsigned ifindex, const IPAddr6& source, const IPAddr6& gateway,
                                NeighCallback cb) {
  char name[IF_NAMESIZE] = {};
  MacAddr mac;
  uint32_t self4 = 0;
  if (!ifaceFacts(ifindex, name, mac, self4)) return nullptr;
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return nullptr;
  // Neighbour discovery requires hop limit 255; receivers discard a solicitation with any other
  // value.
  int hops = 255;
  int idx = int(ifindex);
  struct icmp6_filter filter;
  // Blocks every ICMPv6 type, then lets advertisements through, so other traffic does not wake the
  // resolver.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ND_NEIGHBOR_ADVERT, &filter);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(strlen(name))) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0 ||
      setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
    close(fd);
    return nullptr;
  }
  if (!source.empty()) {
    struct sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    memcpy(sa.sin6_addr.s6_addr, source.b, 16);
    // Matches fe80::/10, that is fe80 to febf: 0xbf & 0xc0 is 0x80, but 0xc0 & 0xc0 is not.
    // Binding to a link-local address needs the interface as its scope.
    if (source.b[0] == 0xfe && (source.b[1] & 0xc0) == 0x80) sa.sin6_scope_id = ifindex;
    // A source not (yet) on the interface leaves the choice to the kernel.
    (void)!bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  }
  NdResolver* r = new NdResolver(fd, ifindex, mac, gateway, static_cast<NeighCallback&&>(cb));
  r->begin();
  return r;
}

}  // namespace zl
