// Sockets in a routing table.
#include <errno.h>
#include <sys/socket.h>

#include "platform/qmsg/util.h"

namespace vrf {

int socket(int vrf, int family, int type, int protocol) {
  if (vrf != 0) {
    errno = ENODEV;
    return -1;
  }
  return ::socket(family, type, protocol);
}

}  // namespace vrf
