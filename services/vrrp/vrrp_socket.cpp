/*
 * Opens the raw sockets on which VRRP advertisements arrive, reads packets from them, and sends
 * ready-made link-layer frames. The openers bind to the parent interface and join the VRRP group
 * there; the caller owns the descriptor they return, or gets -1. Both readers need a buffer of
 * kReadMax bytes and return 0 when there is nothing to deliver. Frames leave through a separate
 * packet socket shared by all calls.
 */
#include "services/vrrp/vrrp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/vrrp/advert.h"

namespace vrrp {

namespace {

// Prints prefix, what and the error text; closes fd; returns -1.
int fail(const string& prefix, const char* what, int fd) {
  // Saved first, since printing and close may overwrite errno.
  int e = errno;
  cout << prefix << what << strerror(e) << endl;
  if (fd >= 0) close(fd);
  return -1;
}

bool bindToDevice(int fd, const string& name) {
  char dev[IFNAMSIZ] = {};
  // Copying one byte less than the array keeps the terminating zero.
  strncpy(dev, name.c_str(), IFNAMSIZ - 1);
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev) == 0;
}

}  // namespace

int openSocket4(const string& prefix, const string& parentName, int parentIndex, unsigned primary, unsigned auth) {
  // Rejected before a socket exists, so this -1 comes without a printed message.
  if (auth > 2) return -1;
  // A raw socket receives just the IP protocol it was opened for, so auth 2 needs the AH number.
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, auth == 2 ? kProtoAh : kProtoVrrp);
  if (fd < 0) return fail(prefix, "could not create vrrp socket: ", -1);
  if (!bindToDevice(fd, parentName)) return fail(prefix, "setsockopt SO_BINDTODEVICE: ", fd);
  int one = 1;
  // From here on, whoever sends on this socket must supply the IPv4 header too.
  if (setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0)
    return fail(prefix, "setsockopt IP_HDRINCL: ", fd);
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = kGroup4;
  req.imr_address.s_addr = primary;
  // A nonzero index selects the interface for the join, taking precedence over the address.
  req.imr_ifindex = parentIndex;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
    return fail(prefix, "setsockopt IP_ADD_MEMBERSHIP: ", fd);
  return fd;
}

int openSocket6(const string& prefix, const string& parentName, int parentIndex) {
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kProtoVrrp);
  if (fd < 0) return fail(prefix, "could not create vrrp socket6: ", -1);
  if (!bindToDevice(fd, parentName)) return fail(prefix, "setsockopt SO_BINDTODEVICE: ", fd);
  // VRRP requires a hop limit of 255, while multicast defaults to 1.
  int hops = 255, one = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0)
    return fail(prefix, "setsockopt IPV6_MULTICAST_HOPS: ", fd);
  // Without this the kernel attaches no hop limit and read6 would report -1.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one) != 0)
    return fail(prefix, "setsockopt IPV6_RECVHOPLIMIT: ", fd);
  ipv6_mreq req{};
  memcpy(&req.ipv6mr_multiaddr, kGroup6.b, 16);
  req.ipv6mr_interface = unsigned(parentIndex);
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof req) != 0)
    return fail(prefix, "setsockopt IPV6_ADD_MEMBERSHIP: ", fd);
  return fd;
}

// The data starts with the IPv4 header, as raw IPv4 sockets deliver it. An error and an empty
// queue on the non-blocking socket both give 0.
size_t read4(int fd, unsigned char* buf) {
  ssize_t n = recv(fd, buf, kReadMax, 0);
  return n > 0 ? size_t(n) : 0;
}

// Raw IPv6 sockets deliver no IPv6 header, so the source and hop limit come from recvmsg. A hop
// limit of -1 means unknown, and from stays untouched when 0 is returned.
size_t read6(int fd, unsigned char* buf, IPAddr6* from, int* hopLimit) {
  sockaddr_in6 sa{};
  iovec iov{buf, kReadMax};
  alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  ssize_t n = recvmsg(fd, &mh, 0);
  *hopLimit = -1;
  if (n <= 0) return 0;
  memcpy(from->b, &sa.sin6_addr, 16);
  // Truncated control data is not parsed; the packet is still returned, with hop limit -1.
  if (mh.msg_flags & MSG_CTRUNC) return size_t(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len >= CMSG_LEN(sizeof(int)))
      memcpy(hopLimit, CMSG_DATA(c), sizeof(int));
  }
  return size_t(n);
}

// One packet socket for every frame, opened on first use. With protocol 0
// it receives nothing, and it is never closed: a packet socket bound to a
// protocol costs the kernel a network-wide synchronisation (tens of
// milliseconds) when it closes, which would delay every announcement.
bool sendLinkFrame(int ifindex, const unsigned char* frame, size_t len) {
  static int fd = -1;
  // An Ethernet header takes 14 bytes, and its type field is read below.
  if (len < 14) return false;
  if (fd < 0) {
    // If this fails, fd stays -1 and the next call tries again.
    fd = socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail("", "socket(PF_PACKET): ", -1);
      return false;
    }
  }
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  // Bytes 12 and 13 hold the EtherType: 0x08, 0x06 combine to 0x0806, which htons puts back into
  // network order.
  ll.sll_protocol = htons((unsigned short)((frame[12] << 8) | frame[13]));
  ll.sll_ifindex = ifindex;
  ssize_t n = sendto(fd, frame, len, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  if (n != ssize_t(len)) {
    cout << "frame send failed: " << strerror(errno) << endl;
    return false;
  }
  return true;
}

}  // namespace vrrp
