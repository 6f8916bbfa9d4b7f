// The accepting side of the router's TLS path, for outside clients such as
// `openssl s_time`: accepts TCP connections on 127.0.0.1:<port> and hands
// each socket to kestrad over the bus (command 1, server side, the given
// certificate id and cipher list); when kestrad answers with the plain
// side (handshake done), both ends are closed here. Runs until killed;
// counts what it served on SIGUSR1 into stderr.
//   bench_tls_handover_serve <port> <cert id> <cipher list>
// Run under the OMBRELIX_ROOT of a kestrad and a certificate manager (see
// bench/tls_stime_bench.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/tls_handover.h"

namespace {

volatile sig_atomic_t gReport = 0;

void onUsr1(int) { gReport = 1; }

int listenOn(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 512) != 0) {
    perror("listen");
    exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s port cert-id ciphers\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, onUsr1);
  int ls = listenOn(atoi(argv[1]));
  uint32_t certId = uint32_t(strtoul(argv[2], nullptr, 0));
  string ciphers(argv[3]);
  zl::Looper loop;
  unsigned long done = 0, failed = 0;
  loop.runner().addSocket(ls, zl::ThinRunner::READ, [&](int, unsigned) {
    for (int i = 0; i < 64; ++i) {
      int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      hsbench::handOver(loop, fd, ciphers, certId, done, failed);
    }
  });
  for (;;) {
    loop.runner().runOnce(100);
    if (gReport) {
      gReport = 0;
      fprintf(stderr, "served %lu failed %lu\n", done, failed);
    }
  }
}
