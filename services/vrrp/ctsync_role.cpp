#include "services/vrrp/ctsync_role.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/util.h"
#include "services/vrrp/ct_netlink_kernel.h"
#include "services/vrrp/ctsync_record.h"

namespace vrrp {

uint32_t ctNow() { return (zl::getJiffies() + 50) / 100; }

int openSyncSocket(const CtsyncConfig& c, const char* role, bool master) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ctLogError(role, master ? "could not open UDP socket" : "could not open socket", errno);
    return -1;
  }
  int one = 1, ttl = 255;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!c.parent.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, c.parent.c_str(), socklen_t(c.parent.size() + 1)) != 0) {
    ctLogError(role, "setsockopt SO_BINDTODEVICE", errno);
    close(fd);
    return -1;
  }
  if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MINTTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) != 0) {
    ctLogError(role, "setsockopt IP_TTL", errno);
    close(fd);
    return -1;
  }
  // A window of full records must fit the socket buffer of the side that
  // reads them; the forced size needs privilege, the plain one is the fallback.
  int buf = kSyncSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kCtsyncPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ctLogError(role, master ? "UDP bind failed" : "bind failed", errno);
    close(fd);
    return -1;
  }
  return fd;
}

ssize_t recvSync(int fd, uint8_t* buf, size_t cap, uint32_t* from4, bool* cut) {
  sockaddr_in from{};
  iovec iov{buf, cap};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  *cut = false;
  ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
  if (n < 0) return -1;
  *from4 = from.sin_addr.s_addr;
  if (mh.msg_flags & MSG_TRUNC) {
    *cut = true;
    return 0;
  }
  // Only on-link senders: the kernel's minimum-TTL option does not cover
  // UDP everywhere, so the received TTL is checked here as well.
  int ttl = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    }
  }
  return ttl == 255 ? n : 0;
}

}  // namespace vrrp
