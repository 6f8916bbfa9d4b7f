/*
 * Opens the TCP sockets for connection sources and turns a peer's socket address into a host
 * prefix. A socket is IPv6 and non-blocking from birth, so IPv4 peers appear as mapped addresses.
 * These are folded back to plain IPv4 prefixes, so one host has one form.
 */
#include "services/quorrel/conn_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"

int tcpSocket(unsigned vrf, unsigned port) {
  int fd = vrf::socket(int(vrf), AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || port == 0) return fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a;
  memset(&a, 0, sizeof a);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  a.sin6_addr = in6addr_any;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    cout << "tcpSocket: bind failed, err " << errno << endl;
    ::close(fd);
    return -1;
  }
  if (listen(fd, 5) != 0) {
    cout << "tcpSocket: listen failed, err " << errno << endl;
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned sourceVrf(const Prfx& p) { return p.vrf() <= 1023 ? p.vrf() : 0xfffffffeu; }

Prfx prefixOfPeer(const sockaddr* sa, socklen_t len, unsigned vrf) {
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(sa);
    return Prfx::ip4(a->sin_addr.s_addr, 32, vrf);
  }
  if (sa->sa_family != AF_INET6 || len < socklen_t(sizeof(sockaddr_in6))) return Prfx();
  const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    uint32_t v4;
    memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
    return Prfx::ip4(v4, 32, vrf);
  }
  IPAddr6 addr;
  memcpy(addr.b, a->sin6_addr.s6_addr, 16);
  // Tests for fe80::/10: the mask keeps the top two bits, so fe:bf passes and fe:c0 does not.
  // Other addresses get interface 0.
  bool linkLocal = a->sin6_addr.s6_addr[0] == 0xfe && (a->sin6_addr.s6_addr[1] & 0xc0) == 0x80;
  return Prfx::ip6(addr, 128, vrf, linkLocal ? a->sin6_scope_id : 0);
}
