#include "services/qorvel/path_mtu.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

#if __has_include("kernel/include/morvane_ioctl.h")
#include "kernel/include/morvane_ioctl.h"
#define QORVEL_HAVE_MORVANE 1
#endif

namespace qorvel {

unsigned pathMtu(const IPAddr6& dst) {
  const unsigned fallback = 1500;
  insmod(string("misc/morvane.ko"), string(""));
  int fd = ::open(zl::rootPath("/dev/morvane").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fallback;
  unsigned mtu = fallback;
#ifdef QORVEL_HAVE_MORVANE
  if (dst.isIPv4()) {
    struct morvane_route_parameters r;
    memset(&r, 0, sizeof r);
    memcpy(&r.dst, dst.b + 12, 4);
    if (::ioctl(fd, MORVANE_IOCTL_ROUTE, &r) == 0 && r.mtu >= 68) mtu = r.mtu;
  } else {
    struct morvane_route6_parameters r;
    memset(&r, 0, sizeof r);
    memcpy(r.dst, dst.b, 16);
    if (::ioctl(fd, MORVANE_IOCTL_ROUTE6, &r) == 0 && r.mtu >= 1280) mtu = r.mtu;
  }
#else
  (void)dst;
#endif
  ::close(fd);
  return mtu;
}

}  // namespace qorvel
