// The TCP loop of a worker: data over the test's TCP connections, paced by
// the limiter, with the status markers overlaid on the outgoing data and
// picked out of the incoming stream.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/qorvel/limiter.h"
#include "services/qorvel/log.h"
#include "services/qorvel/proto.h"
#include "services/qorvel/worker.h"

namespace qorvel {

namespace {

struct Conn {
  int fd = -1;
  unsigned char slot[MARKER_SIZE] = {0};
  int slotOff = -1;  // next byte of the pending marker; -1 = none
  bool room = false;  // writable in this pass, and not found full yet
  MarkerScanner scan;
};

class TcpWorker {
 public:
  explicit TcpWorker(WorkerIo& io) : io_(io), a_(io.args()), payload_(uint32_t(rand())) {}
  int run();

 private:
  bool control();
  // 1 sent, 0 the socket is full, -1 failed.
  int sendOn(Conn& c, unsigned n);
  bool flushSlot(Conn& c);
  bool receive(Conn& c);
  // 1 a full buffer came (more may wait), 0 nothing more now, -1 ended.
  int receiveOnce(Conn& c);

  WorkerIo& io_;
  const WorkerArgs& a_;
  Payload payload_;
  Limiter lim_;
  vector<Conn> conns_;
  vector<unsigned char> buf_;
  vector<unsigned char> rx_;
  unsigned rounds_ = 1;  // sends, and receives, per socket and pass
  uint64_t rxBytes_ = 0;
  uint32_t reports_ = 0;
  uint32_t lastTxSeq_ = 0;
};

// A connection that only receives but sends a marker soon after data came
// in is taken by the kernel for a request-reply one: it then holds its
// acknowledgements back (delayed ones, and none quick after reordering).
// The sender sees round trips many times longer, its congestion control
// lowers the pacing rate, and the whole test slows down (half the
// throughput with four connections over veth). TCP_QUICKACK after each
// marker puts the connection back to prompt acknowledgements; a worker
// that sends data keeps the kernel's choice, as its stream goes both ways.
bool TcpWorker::flushSlot(Conn& c) {
  if (c.slotOff < 0) return true;
  ssize_t n = ::send(c.fd, c.slot + c.slotOff, MARKER_SIZE - unsigned(c.slotOff), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  c.slotOff += int(n);
  if (c.slotOff >= int(MARKER_SIZE)) c.slotOff = -1;
  if (!(a_.direction & DIR_SEND)) {
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  return true;
}

bool TcpWorker::control() {
  StatusRecord r;
  for (;;) {
    int got = io_.readControl(&r);
    if (got < 0) return false;
    if (got == 0) return true;
    if (r.kind == StatusRecord::REQUEST) {
      reports_++;
      if (!io_.report(makeStatus(StatusRecord::RECV, rxBytes_, reports_, 0, 0))) return false;
      rxBytes_ = 0;
    } else if (r.kind == StatusRecord::RECV) {
      unsigned char m[MARKER_SIZE];
      buildMarker(r.cpu, r.sequence, r.bytes, m);
      bool sending = (a_.direction & DIR_SEND) != 0;
      for (Conn& c : conns_) {
        // A receive-only connection sends its marker's rest here or when
        // the socket has room again (run()); a sending one overlays it on
        // its next data.
        if (c.slotOff >= 0 && !sending && !flushSlot(c)) return false;
        if (c.slotOff >= 0) continue;  // the previous marker is still going out
        memcpy(c.slot, m, MARKER_SIZE);
        c.slotOff = 0;
        if (!flushSlot(c)) return false;
      }
    }
  }
}

int TcpWorker::sendOn(Conn& c, unsigned n) {
  if (n > buf_.size()) n = unsigned(buf_.size());
  if (a_.random) payload_.fill(buf_.data(), n);
  unsigned overlay = 0;
  if (c.slotOff >= 0) {
    overlay = MARKER_SIZE - unsigned(c.slotOff);
    if (overlay > n) overlay = n;
    memcpy(buf_.data(), c.slot + c.slotOff, overlay);
  }
  ssize_t s = ::send(c.fd, buf_.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  // The overlay must not stay in the buffer: with zero payload the next
  // send would carry a stale marker start.
  if (overlay && !a_.random) memset(buf_.data(), 0, overlay);
  if (s < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    warnLog() << io_.prefix() << " tcp send: " << int(s) << " " << errno << " " << strerror(errno) << endl;
    return -1;
  }
  if (c.slotOff >= 0 && s > 0) {
    c.slotOff += int(s);
    if (c.slotOff >= int(MARKER_SIZE)) c.slotOff = -1;
  }
  return unsigned(s) == n ? 1 : 0;
}

// A pass of the loop makes up to PASS_CALLS sends, shared out over the
// worker's sockets (at least one each): a wait of the loop or a system call
// per 32 KiB packet would cost more than the copying, while one socket kept
// busy for long starves the others. The sends go round the sockets one at a
// time: back-to-back sends on one socket outrun the kernel's pacing of that
// connection and leave the data waiting on its timer, while the others sit
// idle. A readable socket gets as many reads a pass as a socket gets sends,
// while data waits: of RECV_CHUNK bytes for a lone socket, of MULTI_RECV_CHUNK
// with several. With four connections into one worker the sender's core is
// the bound on loopback and veth (it runs the receive path there too) while
// the reader's core is half idle; one 128 KiB read per socket and pass
// measured slower than these longer reads, most of all on a loaded machine.
// Without a speed limit the packets of one send are gathered up to
// SEND_CHUNK bytes: the stream carries the same bytes, in fewer system
// calls. A limited sender keeps one packet per send, so a short send never
// eats more than one packet's credit.
enum : unsigned { PASS_CALLS = 16 };
enum : unsigned { RECV_CHUNK = 128 * 1024, MULTI_RECV_CHUNK = 1024 * 1024, SEND_CHUNK = 128 * 1024 };

bool TcpWorker::receive(Conn& c) {
  for (unsigned round = 0; round < rounds_; round++) {
    int r = receiveOnce(c);
    if (r < 0) return false;
    if (r == 0) return true;
  }
  return true;
}

int TcpWorker::receiveOnce(Conn& c) {
  unsigned char* in = rx_.data();
  ssize_t n = ::recv(c.fd, in, rx_.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    infoLog() << io_.prefix() << "recv: " << (n == 0 ? "peer closed" : strerror(errno)) << endl;
    return -1;
  }
  rxBytes_ += uint64_t(n);
  if (a_.direction & DIR_SEND) {
    bool ok = true;
    c.scan.feed(in, size_t(n), [&](const Marker& m) {
      // Markers of one interval arrive on every connection: count once.
      if (!ok || m.sequence <= lastTxSeq_) return;
      lastTxSeq_ = m.sequence;
      uint32_t cpu = m.hasCpu() ? m.cpuLoad() : StatusRecord::CPU_UNKNOWN;
      ok = io_.report(makeStatus(StatusRecord::SEND, m.bytes, m.sequence, 0, cpu));
    });
    if (!ok) return -1;
  }
  return size_t(n) == rx_.size() ? 1 : 0;
}

int TcpWorker::run() {
  unsigned own = unsigned(a_.sockets.size());
  uint64_t speed = a_.speed / (a_.count ? a_.count : 1) * own;
  if (a_.speed && !speed) speed = 1;
  lim_.init(a_.minSize, a_.maxSize, speed, nowUs());
  bool gather = !lim_.limited();
  buf_.resize((a_.maxSize ? a_.maxSize : 1) + (gather ? unsigned(SEND_CHUNK) : 0u), 0);
  rx_.resize(own > 1 ? unsigned(MULTI_RECV_CHUNK) : unsigned(RECV_CHUNK));
  rounds_ = PASS_CALLS / (own ? own : 1);
  if (rounds_ < 1) rounds_ = 1;
  for (int fd : a_.sockets) {
    Conn c;
    c.fd = fd;
    conns_.push_back(c);
  }
  infoLog() << io_.prefix() << "run" << endl;
  bool sending = (a_.direction & DIR_SEND) != 0;
  uint64_t lastRx = nowUs();
  unsigned rot = 0;
  int waitMs = 0;
  vector<pollfd> pfds;
  for (;;) {
    bool wantWrite = sending && lim_.waitUs(nowUs()) == 0;
    pfds.clear();
    pollfd p;
    p.fd = a_.controlFd;
    p.events = POLLIN;
    p.revents = 0;
    pfds.push_back(p);
    for (Conn& c : conns_) {
      p.fd = c.fd;
      // Without data to send, a connection waits for room only while
      // a marker is partly out: nothing else would send its rest.
      bool out = wantWrite || (!sending && c.slotOff >= 0);
      p.events = short(POLLIN | (out ? POLLOUT : 0));
      p.revents = 0;
      pfds.push_back(p);
    }
    int r = ::poll(pfds.data(), nfds_t(pfds.size()), waitMs);
    if (r < 0 && errno != EINTR) {
      warnLog() << io_.prefix() << " select: " << strerror(errno) << endl;
      return 0;
    }
    if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!control()) return 1;
    }
    unsigned n = unsigned(conns_.size());
    if (wantWrite) {
      for (unsigned i = 0; i < n; i++) conns_[i].room = (pfds[1 + i].revents & POLLOUT) != 0;
      bool creditLeft = true;
      for (unsigned round = 0; round < rounds_ && creditLeft; round++) {
        bool any = false;
        for (unsigned k = 0; k < n; k++) {
          Conn& c = conns_[(rot + k) % n];
          if (!c.room) continue;
          uint64_t now = nowUs();
          unsigned size = lim_.next(now);
          if (size == 0) {
            creditLeft = false;
            break;
          }
          while (gather && size < SEND_CHUNK) {
            unsigned more = lim_.next(now);
            if (more == 0) break;
            size += more;
          }
          int sent = sendOn(c, size);
          if (sent < 0) return 0;
          if (sent == 0) c.room = false;  // full: the next pass waits for room
          else any = true;
        }
        if (!any) break;
      }
      rot++;
    }
    if (!sending) {
      for (unsigned i = 0; i < n; i++) {
        if (!(pfds[1 + i].revents & POLLOUT) || conns_[i].slotOff < 0) continue;
        if (!flushSlot(conns_[i])) return 0;
      }
    }
    for (unsigned i = 0; i < n; i++) {
      if (!(pfds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!receive(conns_[i])) return 0;
      lastRx = nowUs();
    }
    if (nowUs() - lastRx > 30000000ull) {
      infoLog() << io_.prefix() << " no info from remote for 30 secs" << endl;
      return 0;
    }
    if (!sending) {
      waitMs = 1000;
    } else {
      uint64_t w = lim_.waitUs(nowUs());
      waitMs = w == 0 ? 1000 : int((w + 999) / 1000);
    }
  }
}

}  // namespace

int runTcpWorker(WorkerIo& io) {
  TcpWorker w(io);
  return w.run();
}

}  // namespace qorvel
