// The sender check of the transport: a request's SYS_FROM names the peer
// that sent it. Services rely on it for ownership (the serial-port manager's
// channel owners), for the serial console's [24,15] and for notices that
// only one service may send.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/qmsg/transport.h"

namespace zl {

namespace {

enum : unsigned { CLIENT_BASE = 0x10000 };

// The process listening at `path` (0 when nobody does): a connection to a
// stream listener carries the listener's credentials.
int listenerPid(const string& path) {
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return 0;
  memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int pid = 0;
  for (int tries = 0; tries < 200; ++tries) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      struct ucred cr;
      socklen_t len = sizeof cr;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && len == sizeof cr) pid = int(cr.pid);
      break;
    }
    if (errno != EAGAIN && errno != EINTR) break;
    poll(nullptr, 0, 5);
  }
  close(fd);
  return pid;
}

}  // namespace

bool Transport::senderAllowed(Conn* c, unsigned from) {
  // No sender path: nothing is claimed (such a request gets no reply).
  if (from == 0) return true;
  bool ok;
  if (!c->accepted) {
    // This process connected to the peer's socket: the peer is that service.
    ok = from == c->peer;
  } else if (c->peer && from == c->peer) {
    ok = true;  // verified with an earlier request
  } else if (c->peerPid > 0 && from == CLIENT_BASE + unsigned(c->peerPid)) {
    ok = true;
  } else {
    ok = c->peerPid > 0 && from != service_ && listenerPid(socketPath(from)) == c->peerPid;
  }
  if (!ok)
    fprintf(stderr, "bus: dropped a request claiming sender %u from %s %u\n", from,
            c->accepted ? "process" : "service", c->accepted ? unsigned(c->peerPid) : c->peer);
  return ok;
}

}  // namespace zl
