/*
 * Asks the kernel for a device's hardware address over a short-lived socket, starting from zeros
 * so that each failure returns the zero address.
 */
#include "platform/qmsg/kernel_mac.h"

#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zl {

MacAddr kernelGetMacAddr(const char* name) {
  MacAddr mac;
  memset(mac.b, 0, sizeof mac.b);
  if (!name || !*name || strlen(name) >= IFNAMSIZ) return mac;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return mac;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // No terminator is copied; the memset above supplies it, as the name is shorter than IFNAMSIZ.
  memcpy(ifr.ifr_name, name, strlen(name));
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(mac.b, ifr.ifr_hwaddr.sa_data, sizeof mac.b);
  close(fd);
  return mac;
}

}  // namespace zl
