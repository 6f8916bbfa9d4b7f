// The injector: a local datagram socket whose datagrams go into the channel
// as they are, so tests can play the kernel.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/kstub/feeder.h"
#include "platform/kstub/kchan.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"

namespace kstub {
namespace {

class Injector : public Feeder {
 public:
  Injector(int fd, int protocol, unsigned max) : Feeder(fd), protocol_(protocol), max_(max) {}

  void read(vector<Datagram>& out) override {
    Datagram d;
    d.resize(max_);
    ssize_t n = ::recv(fd_, d.data(), max_, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) warn(s("injector recv: %s", strerror(errno)));
      return;
    }
    if (size_t(n) > max_) {
      // The kernel never sends more than that in one datagram.
      warn(s("injected datagram of %zd bytes on netlink %d is longer than %u, dropped", n, protocol_, max_));
      return;
    }
    d.resize(size_t(n));
    out.push_back(static_cast<Datagram&&>(d));
  }

 private:
  int protocol_;
  unsigned max_;
};

}  // namespace

Feeder* makeInjector(int protocol, unsigned maxDatagram) {
  string path = injectorPath(protocol);
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    warn(s("injector path too long: %s", path.c_str()));
    return nullptr;
  }
  memcpy(sa.sun_path, path.c_str(), path.size());
  zl::ensureParentDirs(path.c_str());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    warn(s("injector socket: %s", strerror(errno)));
    return nullptr;
  }
  // Only the owner (root on the router) may play the kernel.
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  umask(old);
  if (rc < 0) {
    warn(s("injector bind %s: %s", path.c_str(), strerror(e)));
    close(fd);
    return nullptr;
  }
  return new Injector(fd, protocol, maxDatagram);
}

}  // namespace kstub
