// 9P requests over any bytes: the input goes down one end of a socket pair
// that the server serves; its replies are read and dropped.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/qmsg/runner.h"
#include "util/p9_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool tree = [] {
    p9::setPath({"sys", "info"}, p9::Ref<p9::Dir>(new p9::Dir));
    p9::setPath({"sys", "other"}, p9::Ref<p9::Dir>(new p9::Dir));
    return true;
  }();
  (void)tree;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (!p9::adopt(sv[0])) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  size_t sent = 0;
  char sink[65536];
  for (int pass = 0; pass < 64; ++pass) {
    if (sent < size) {
      ssize_t n = write(sv[1], data + sent, size - sent);
      if (n > 0) sent += size_t(n);
    } else if (sent == size) {
      shutdown(sv[1], SHUT_WR);
      ++sent;
    }
    zl::getRunner()->runOnce(0);
    while (read(sv[1], sink, sizeof sink) > 0) {
    }
  }
  close(sv[1]);
  zl::getRunner()->runOnce(0);
  p9::stop();  // drops the connection if it is still open
  return 0;
}
