/*
 * Reads and changes a network device's settings through ioctls, each on a datagram socket opened
 * for that one call. The getters share a helper that checks the name, fills the ifreq and reports
 * failure, which they turn into -1 or 0. Calls carrying a data pointer take their own path, which
 * a hook can replace.
 */
#include "platform/qmsg/kernel_if.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zl {

namespace {

// One interface ioctl on a throw-away socket; false on failure (errno kept).
bool ifIoctl(const char* name, unsigned long req, ifreq* ifr) {
  if (!name || strlen(name) >= IFNAMSIZ) {
    errno = EINVAL;
    return false;
  }
  memset(ifr, 0, sizeof *ifr);
  strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ioctl(fd, req, ifr) == 0;
  // close may overwrite errno, so the ioctl's value is saved and put back for the caller.
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// Copied out with memcpy since ifr_addr is declared as a plain sockaddr; a family other than
// AF_INET counts as no address.
unsigned inetOf(const ifreq& ifr) {
  sockaddr_in sa;
  memcpy(&sa, &ifr.ifr_addr, sizeof sa);
  return sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
}

}  // namespace

int kernelGetIfindex(const char* name) {
  ifreq ifr;
  return ifIoctl(name, SIOCGIFINDEX, &ifr) ? ifr.ifr_ifindex : -1;
}

unsigned kernelGetIPAddr(const char* name) {
  ifreq ifr;
  return ifIoctl(name, SIOCGIFADDR, &ifr) ? inetOf(ifr) : 0;
}

unsigned kernelGetNetMask(const char* name) {
  ifreq ifr;
  if (!ifIoctl(name, SIOCGIFNETMASK, &ifr)) return 0;
  sockaddr_in sa;
  memcpy(&sa, &ifr.ifr_netmask, sizeof sa);
  return sa.sin_addr.s_addr;
}

bool kernelModFlags(const char* name, unsigned clear, unsigned set) {
  ifreq ifr;
  if (!ifIoctl(name, SIOCGIFFLAGS, &ifr)) return false;
  // The mask drops the sign extension of the short field. A bit in both clear and set ends up set:
  // 0x1043 with clear 0x3 and set 0x1 gives 0x1041. The ifreq still holds the name for the second
  // ioctl.
  unsigned flags = ((unsigned(ifr.ifr_flags) & 0xffff) & ~clear) | set;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifr.ifr_flags = short(flags & 0xffff);
  bool ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

}  // namespace zl

namespace zl {

namespace {
IfreqDataHook ifreqHook = nullptr;
}  // namespace

void setIfreqDataHook(IfreqDataHook hook) { ifreqHook = hook; }

bool ifreqDataIoctl(const char* name, void* data, unsigned long request) {
  // The hook gets the arguments as they came, before the name check below.
  if (ifreqHook) return ifreqHook(name, data, request);
  ifreq ifr;
  if (!name || strlen(name) >= IFNAMSIZ) {
    errno = EINVAL;
    return false;
  }
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_data = static_cast<char*>(data);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ioctl(fd, request, &ifr) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

}  // namespace zl
