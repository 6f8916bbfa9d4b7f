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
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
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

// A connected loopback pair: *a the sender's end, *b the worker's. A
// `peerMss` other than 0 is the segment size *a announces, a `peerRcvBuf`
// other than 0 its receive buffer (both set before the handshake).
bool tcpPair(int* a, int* b, int peerMss = 0, int peerRcvBuf = 0) {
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
  if (ok && *a >= 0 && peerMss) ok = setsockopt(*a, IPPROTO_TCP, TCP_MAXSEG, &peerMss, sizeof peerMss) == 0;
  if (ok && *a >= 0 && peerRcvBuf) ok = setsockopt(*a, SOL_SOCKET, SO_RCVBUF, &peerRcvBuf, sizeof peerRcvBuf) == 0;
  ok = ok && *a >= 0 && connect(*a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  *b = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(l);
  return ok && *b >= 0;
}

// A receive-only server worker on socket b in a child process; *st reads
// its status records, *ct writes its control records.
pid_t startWorker(int a, int b, int* st, int* ct) {
  int sp[2], cp[2];
  if (pipe(sp) != 0) return -1;
  if (pipe(cp) != 0) {
    close(sp[0]);
    close(sp[1]);
    return -1;
  }
  WorkerArgs wa;
  wa.server = true;
  wa.statusFd = sp[1];
  wa.controlFd = cp[0];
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
  if (pid == 0) {
    close(a);
    close(sp[0]);
    close(cp[1]);
    _exit(runWorker(int(argv.size() - 1), argv.data()));
  }
  close(sp[1]);
  close(cp[0]);
  *st = sp[0];
  *ct = cp[1];
  return pid;
}

// Closes the control pipe, which stops the worker; true when it stopped.
bool stopWorker(pid_t pid, int st, int ct) {
  close(ct);
  int status = 0;
  pid_t w = 0;
  for (double end = now() + 30; (w = waitpid(pid, &status, WNOHANG)) == 0 && now() < end;) usleep(10000);
  if (w == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(st);
  return w == pid;
}

// Waits for the worker's answer to a report request: the control records
// written before it have all been handled then.
bool reportBack(int st, int ct) {
  StatusRecord q = makeStatus(StatusRecord::REQUEST, 0, 0, 0, StatusRecord::CPU_UNKNOWN);
  if (write(ct, &q, sizeof q) != ssize_t(sizeof q)) return false;
  for (double end = now() + 30; now() < end;) {
    pollfd p = {st, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    StatusRecord r;
    return read(st, &r, sizeof r) == ssize_t(sizeof r) && r.kind == uint32_t(StatusRecord::RECV);
  }
  return false;
}

TEST(QorvelReceiveAcks, PromptAfterTheMarker) {
  int a = -1, b = -1;
  ASSERT_TRUE(tcpPair(&a, &b)) << strerror(errno);
  int st = -1, ct = -1;
  pid_t pid = startWorker(a, b, &st, &ct);
  ASSERT_GE(pid, 0);

  // The interval's result (the marker goes out on it), then a report
  // request: the report comes back only after the marker was handled.
  StatusRecord rec[2] = {makeStatus(StatusRecord::RECV, 123456, 1, 0, 40),
                         makeStatus(StatusRecord::REQUEST, 0, 0, 0, StatusRecord::CPU_UNKNOWN)};
  // Data flows while the worker sends its marker, as in a test.
  std::vector<unsigned char> chunk(16384, 0);
  ASSERT_EQ(send(a, chunk.data(), chunk.size(), 0), ssize_t(chunk.size()));
  ASSERT_EQ(write(ct, rec, sizeof rec), ssize_t(sizeof rec));
  bool reported = false;
  for (double end = now() + 30; !reported && now() < end;) {
    send(a, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    pollfd p = {st, POLLIN, 0};
    if (poll(&p, 1, 5) == 1) {
      StatusRecord r;
      ASSERT_EQ(read(st, &r, sizeof r), ssize_t(sizeof r));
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

  EXPECT_TRUE(stopWorker(pid, st, ct)) << "the worker did not stop";
  close(a);
  close(b);
}

// Markers go out on a receive-only connection even when one could leave
// only in part: the peer stops reading, so the worker's small send queue
// fills (small segments end mid-marker, and a send stops at a segment it
// has no room for). Once the peer reads again, the rest of that marker and
// the later ones must all come through whole and in order; markers of the
// intervals while the queue was full may be left out.
TEST(QorvelReceiveAcks, MarkerRestGoesOutWhenTheQueueEmpties) {
  int a = -1, b = -1;
  ASSERT_TRUE(tcpPair(&a, &b, 88, 2048)) << strerror(errno);
  int small = 4096;
  ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  int st = -1, ct = -1;
  pid_t pid = startWorker(a, b, &st, &ct);
  ASSERT_GE(pid, 0);

  // Marker k carries k * 100 bytes. Batches of intervals until the queue
  // stops growing: the worker then has markers it cannot send.
  uint32_t seq = 0;
  int queued = -1;  // bytes the worker sent: in its queue and at the peer
  bool full = false;
  unsigned char one = 0;
  for (double end = now() + 60; !full && now() < end && seq < 20000;) {
    std::vector<StatusRecord> batch;
    for (int i = 0; i < 100; i++) {
      seq++;
      batch.push_back(makeStatus(StatusRecord::RECV, uint64_t(seq) * 100, seq, 0, 40));
    }
    size_t len = batch.size() * sizeof(StatusRecord);
    ASSERT_EQ(write(ct, batch.data(), len), ssize_t(len));
    ASSERT_TRUE(reportBack(st, ct));
    send(a, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);  // keeps the worker's receive side alive
    int q = 0;
    ASSERT_EQ(ioctl(b, TIOCOUTQ, &q), 0);
    int w = 0;
    ASSERT_EQ(ioctl(a, FIONREAD, &w), 0);
    full = q + w > 0 && q + w == queued;
    queued = q + w;
  }
  ASSERT_TRUE(full) << "the worker's send queue did not fill";
  printf("nothing more went out after %u intervals, %d bytes out, %s\n", seq, queued,
         queued % int(MARKER_SIZE) ? "a marker went out in part" : "whole markers only");
  uint32_t stalled = seq;

  // The peer reads again; one more interval each time the stream is quiet,
  // until the latest interval's marker came in.
  MarkerScanner scan;
  std::vector<Marker> got;
  size_t bytes = 0;
  bool caughtUp = false;
  for (double end = now() + 30; !caughtUp && now() < end;) {
    pollfd p = {a, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) {
      seq++;
      StatusRecord r = makeStatus(StatusRecord::RECV, uint64_t(seq) * 100, seq, 0, 40);
      ASSERT_EQ(write(ct, &r, sizeof r), ssize_t(sizeof r));
      send(a, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;
    }
    unsigned char in[4096];
    ssize_t n = recv(a, in, sizeof in, 0);
    ASSERT_GT(n, 0);
    bytes += size_t(n);
    scan.feed(in, size_t(n), [&](const Marker& m) { got.push_back(m); });
    caughtUp = !got.empty() && got.back().sequence == seq && seq > stalled;
  }
  EXPECT_TRUE(caughtUp) << "markers stopped after the queue filled: the last of " << got.size() << " has sequence "
                        << (got.empty() ? 0 : got.back().sequence) << ", " << bytes << " bytes, "
                        << (scan.inside() ? "a marker cut off" : "none cut off") << ", interval " << seq;
  // Nothing but whole markers on the wire, each one as built, in order.
  EXPECT_FALSE(scan.inside());
  EXPECT_EQ(bytes, got.size() * MARKER_SIZE);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].bytes, uint64_t(got[i].sequence) * 100) << "marker " << i;
    EXPECT_EQ(got[i].cpu, 0x80 | 40) << "marker " << i;
    if (i) {
      EXPECT_GT(got[i].sequence, got[i - 1].sequence) << "marker " << i;
    }
  }
  EXPECT_LT(got.size(), size_t(seq)) << "no interval was left out: the queue never filled";

  EXPECT_TRUE(stopWorker(pid, st, ct)) << "the worker did not stop";
  close(a);
  close(b);
}

}  // namespace
