// A worker that only receives sends its status marker back over the
// connection while data streams in; the kernel takes a connection that
// answers soon after data for a request-reply one and holds its
// acknowledgements back, which slows the sender down. After the marker the
// connection must be back to prompt acknowledgements (TCP_QUICKACK reads 1
// then, 0 in the held-back mode). The worker runs in a child process on one
// end of a loopback connection; the test keeps that socket too, so it can
// look at it, and plays the sender on the other end.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "services/qorvel/proto.h"
#include "services/qorvel/status_record.h"
#include "services/qorvel/worker.h"

using namespace qorvel;

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A connected loopback pair: *a the sender's end, *b the worker's.
bool tcpPair(int* a, int* b) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return false;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bool ok = bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  *a = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && *a >= 0 && connect(*a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  *b = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(l);
  return ok && *b >= 0;
}

TEST(QorvelReceiveAcks, PromptAfterTheMarker) {
  int a = -1, b = -1;
  ASSERT_TRUE(tcpPair(&a, &b)) << strerror(errno);
  int st[2], ct[2];
  ASSERT_EQ(pipe(st), 0);
  ASSERT_EQ(pipe(ct), 0);

  WorkerArgs wa;
  wa.server = true;
  wa.statusFd = st[1];
  wa.controlFd = ct[0];
  wa.count = 1;
  wa.tcp = true;
  wa.direction = DIR_RECV;
  wa.minSize = 1500;
  wa.maxSize = 1500;
  wa.sockets.push_back(b);
  vector<string> args = workerArgv(string("qorvel"), wa);
  std::vector<char*> argv;
  for (const string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(a);
    close(st[0]);
    close(ct[1]);
    _exit(runWorker(int(argv.size() - 1), argv.data()));
  }
  close(st[1]);
  close(ct[0]);

  // The interval's result (the marker goes out on it), then a report
  // request: the report comes back only after the marker was handled.
  StatusRecord rec[2] = {makeStatus(StatusRecord::RECV, 123456, 1, 0, 40),
                         makeStatus(StatusRecord::REQUEST, 0, 0, 0, StatusRecord::CPU_UNKNOWN)};
  // Data flows while the worker sends its marker, as in a test.
  std::vector<unsigned char> chunk(16384, 0);
  ASSERT_EQ(send(a, chunk.data(), chunk.size(), 0), ssize_t(chunk.size()));
  ASSERT_EQ(write(ct[1], rec, sizeof rec), ssize_t(sizeof rec));
  bool reported = false;
  for (double end = now() + 30; !reported && now() < end;) {
    send(a, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    pollfd p = {st[0], POLLIN, 0};
    if (poll(&p, 1, 5) == 1) {
      StatusRecord r;
      ASSERT_EQ(read(st[0], &r, sizeof r), ssize_t(sizeof r));
      EXPECT_EQ(r.kind, uint32_t(StatusRecord::RECV));
      reported = true;
    }
  }
  ASSERT_TRUE(reported);
  int quick = -1;
  socklen_t ql = sizeof quick;
  ASSERT_EQ(getsockopt(b, IPPROTO_TCP, TCP_QUICKACK, &quick, &ql), 0);
  EXPECT_EQ(quick, 1) << "the receiving connection holds its acknowledgements back after the marker";

  // The marker itself came through to the sender.
  MarkerScanner scan;
  std::vector<Marker> got;
  for (double end = now() + 30; got.empty() && now() < end;) {
    pollfd p = {a, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    unsigned char in[64];
    ssize_t n = recv(a, in, sizeof in, 0);
    ASSERT_GT(n, 0);
    scan.feed(in, size_t(n), [&](const Marker& m) { got.push_back(m); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sequence, 1u);
  EXPECT_EQ(got[0].bytes, 123456u);

  // The control pipe's end stops the worker.
  close(ct[1]);
  int status = 0;
  pid_t w = 0;
  for (double end = now() + 30; (w = waitpid(pid, &status, WNOHANG)) == 0 && now() < end;) usleep(10000);
  if (w == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_EQ(w, pid) << "the worker did not stop";
  close(st[0]);
  close(a);
  close(b);
}

}  // namespace
