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

bool onLinkPeer(const CtsyncConfig& c, uint32_t from4) {
  if (c.remoteSet) return from4 == c.peer4;
  if (!c.own4 || from4 == c.own4) return false;
  return (from4 & c.mask4) == (c.own4 & c.mask4);
}

uint32_t ctNow() { return (zl::getJiffies() + 50) / 100; }

int openSyncSocket(const CtsyncConfig& c, const char* role) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ctLogError(role, "could not open UDP socket", errno);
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
      setsockopt(fd, IPPROTO_IP, IP_MINTTL, &ttl, sizeof ttl) != 0) {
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
    ctLogError(role, "UDP bind failed", errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vrrp
