// The UDP loop of a worker: the streams' sockets, the status markers over
// the TCP control connection and the rate steering. With the bandwidth-test
// device the datagrams are its work (SETUP/STATS/RATE); without it this
// process sends and counts them itself (datagram.h), batched with
// sendmmsg/recvmmsg.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"
#include "services/qorvel/datagram.h"
#include "services/qorvel/limiter.h"
#include "services/qorvel/log.h"
#include "services/qorvel/proto.h"
#include "services/qorvel/worker.h"

namespace qorvel {

namespace {

// The bandwidth-test device's records.
struct __attribute__((packed)) QorvelSetup {
  uint32_t fd;
  uint32_t dir;  // bit 0 transmit, bit 1 receive
  uint32_t minSize;
  uint32_t maxSize;
  uint64_t rate;  // bytes per second
  uint32_t random;
  uint32_t reserved;
};
static_assert(sizeof(QorvelSetup) == 32, "SETUP record");
struct __attribute__((packed)) QorvelStats {
  uint64_t rxBytes;
  uint32_t lost;
  unsigned char unused[12];
};
static_assert(sizeof(QorvelStats) == 24, "STATS record");
const unsigned long QORVEL_IOCTL_SETUP = 0x40207801;
const unsigned long QORVEL_IOCTL_STATS = 0x80187802;
const unsigned long QORVEL_IOCTL_RATE = 0x40087803;

// Datagrams go out BATCH messages per sendmmsg. With one fixed size a
// message is a run of up to GSO_MOST datagrams that the kernel cuts at the
// size (UDP segmentation offload): each datagram keeps its own header,
// which is laid out at every size step of the run. Receives take RX_BATCH
// datagrams per recvmmsg and copy only their headers (the length comes
// back whole with MSG_TRUNC), up to RX_ROUNDS calls per wake.
enum { BATCH = 32, GSO_MOST = 64, RX_BATCH = 64, RX_ROUNDS = 16 };
// Kept below 65507, the largest payload of an IPv4 UDP packet (65535 minus 28 bytes of headers),
// and below the 65536 bytes of a tx_ row, so a full run fits both.
enum : unsigned { GSO_BYTES = 65000 };
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// Holds bare descriptors and has no destructor, so the copy pushed into streams_ leaves them open.
// UdpWorker's destructor closes them; until the push, setup() has to close them itself on an
// error.
struct Stream {
  int fd = -1;
  int dev = -1;  // the device's descriptor, when it carries the stream
  uint32_t txSeq = 0;
  SequenceCounter rx;
};

// One poll loop serves the control descriptor, the TCP control connection and, without a device,
// the stream sockets. A request is answered with the bytes received here, a RECV record goes to
// the peer as a marker, and a marker from the peer adapts the limiter, which steers the device or
// paces sendSome().
class UdpWorker {
 public:
  explicit UdpWorker(WorkerIo& io) : io_(io), a_(io.args()), payload_(uint32_t(rand())) {}
  ~UdpWorker() {
    for (Stream& s : streams_) {
      if (s.dev >= 0) ::close(s.dev);
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  int run();

 private:
  int setup();
  bool control();
  bool onControlConn();
  void steer();
  void sendSome(uint64_t now);
  void receiveSome(Stream& s);
  // The UDP payload of a datagram whose IP packet is `size` bytes.
  unsigned datagramLen(unsigned size) const;

  WorkerIo& io_;
  const WorkerArgs& a_;
  Payload payload_;
  Limiter lim_;
  vector<Stream> streams_;
  int ctl_ = -1;  // the TCP control connection
  MarkerScanner scan_;
  bool ownPath_ = false;  // this process moves the datagrams
  unsigned overhead_ = 28;
  uint64_t rxBytes_ = 0;
  uint32_t reports_ = 0;
  uint64_t lastMarker_ = 0;
  // Picks the stream that sendSome() serves first. It moves on by one per call, so a shortage of
  // credit does not hit the same stream each time.
  unsigned rot_ = 0;
  bool gso_ = false;  // the streams cut runs of fixed-size datagrams
  unsigned char tx_[BATCH][65536];
  unsigned char rxBuf_[RX_BATCH][DGRAM_HEADER];
};

// Opens one connected UDP socket per stream and gives it to the device or to the own path. Returns
// 1 on an error that ends the worker; 0 lets run() go on, possibly with fewer streams than
// a_.count.
int UdpWorker::setup() {
  ctl_ = a_.sockets[0];
  bool v4 = a_.peer.isIPv4();
  // IP plus UDP header: 20 + 8 bytes for IPv4, 40 + 8 for IPv6. Sizes count whole IP packets, so
  // this is taken off before sending and added back on receipt.
  overhead_ = v4 ? 28 : 48;
  unsigned p = a_.udpPort;
  unsigned q = secondPort(p);
  bool sending = (a_.direction & DIR_SEND) != 0;
  lim_.init(a_.minSize, a_.maxSize, a_.speed, nowUs());
  lim_.setPaced(true);
  string devPath = zl::rootPath("/dev/qorvel");
  for (unsigned i = 0; i < a_.count; i++) {
    // The server uses port p for all its streams, the client q, q + 1 and so on, and each side
    // mirrors the other. With three streams the server has p<->q, p<->q+1 and p<->q+2.
    unsigned lport = a_.server ? p : q + i;
    unsigned rport = a_.server ? q + i : p;
    infoLog() << io_.prefix() << "udp " << a_.local.str(false) << ":" << lport << "<->" << a_.peer.str(false) << ":"
              << rport << endl;
    int one = 1;
    int fd;
    if (v4) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) {
        warnLog() << io_.prefix() << "udp socket: " << strerror(errno) << endl;
        return 1;
      }
      // On the server the streams all bind the same local address and port, which the kernel
      // refuses without this option. connect() then ties each socket to one remote port, so
      // datagrams reach the right stream.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in la, ra;
      memset(&la, 0, sizeof la);
      la.sin_family = AF_INET;
      la.sin_port = htons(uint16_t(lport));
      memcpy(&la.sin_addr, a_.local.b + 12, 4);
      ra = la;
      ra.sin_port = htons(uint16_t(rport));
      memcpy(&ra.sin_addr, a_.peer.b + 12, 4);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
        warnLog() << io_.prefix() << "udp bind: " << strerror(errno) << endl;
        ::close(fd);
        return 1;
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0) {
        warnLog() << io_.prefix() << "udp connect: " << strerror(errno) << endl;
        ::close(fd);
        return 1;
      }
    } else {
      infoLog() << io_.prefix() << "create udp " << a_.local.str(false) << "%" << a_.scope << " -> "
                << a_.peer.str(false) << endl;
      fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
      if (fd < 0) {
        warnLog() << io_.prefix() << "udp socket6: " << strerror(errno) << endl;
        return 1;
      }
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 la, ra;
      memset(&la, 0, sizeof la);
      la.sin6_family = AF_INET6;
      la.sin6_port = htons(uint16_t(lport));
      // Link-local is fe80::/10: the top two bits of the second byte must be 10, so 0xbf matches
      // and 0xc0 does not. Linux refuses to bind such an address without an interface scope, so
      // with scope 0 the wildcard address is bound and just the port is fixed.
      bool linkLocal = a_.local.b[0] == 0xfe && (a_.local.b[1] & 0xc0) == 0x80;
      if (!(linkLocal && a_.scope == 0)) {
        memcpy(&la.sin6_addr, a_.local.b, 16);
        la.sin6_scope_id = a_.scope;
      }
      ra = la;
      memcpy(&ra.sin6_addr, a_.peer.b, 16);
      ra.sin6_port = htons(uint16_t(rport));
      ra.sin6_scope_id = a_.scope;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
        warnLog() << io_.prefix() << "udp bind6: " << strerror(errno) << endl;
        ::close(fd);
        return 1;
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0) {
        warnLog() << io_.prefix() << "udp connect6: " << strerror(errno) << endl;
        ::close(fd);
        return 1;
      }
    }
    int rcv = 128000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) {
      warnLog() << io_.prefix() << "udp setsockopt SO_RCVBUF: " << strerror(errno) << endl;
      ::close(fd);
      return 1;
    }
    Stream s;
    s.fd = fd;
    // Once an open has shown that there is no device, ownPath_ keeps the later streams from trying
    // again.
    int dev = ownPath_ ? -1 : ::open(devPath.c_str(), O_RDWR | O_CLOEXEC);
    if (dev < 0 && !ownPath_) {
      if (errno == ENOENT || errno == ENXIO || errno == ENODEV) {
        // No device on this system: this process carries the datagrams.
        infoLog() << io_.prefix() << "no /dev/qorvel, datagrams sent from the worker" << endl;
        ownPath_ = true;
      } else {
        warnLog() << io_.prefix() << "open /dev/qorvel " << strerror(errno) << endl;
        ::close(fd);
        return 0;  // runs with the streams set up so far
      }
    }
    if (dev >= 0) {
      QorvelSetup su;
      memset(&su, 0, sizeof su);
      su.fd = uint32_t(fd);
      su.dir = (sending ? 1u : 0u) | ((a_.direction & DIR_RECV) ? 2u : 0u);
      su.minSize = a_.minSize;
      su.maxSize = a_.maxSize;
      su.rate = lim_.rate() / a_.count;
      su.random = a_.random ? 1 : 0;
      if (::ioctl(dev, QORVEL_IOCTL_SETUP, &su) != 0) {
        warnLog() << io_.prefix() << " ioctl: " << strerror(errno) << endl;
        ::close(dev);
        ::close(fd);
        return 1;
      }
      s.dev = dev;
    } else {
      int fl = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, fl | O_NONBLOCK);
      int snd = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
      // Segmentation cuts at one length, so it is tried only when minimum and maximum size agree.
      // A socket that refuses it turns it off for the whole worker; sockets that took it still
      // work, as a single datagram of the segment size goes out uncut.
      if (sending && i == 0) gso_ = a_.minSize == a_.maxSize;
      if (gso_) {
        int seg = int(datagramLen(a_.minSize));
        if (setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) != 0) gso_ = false;
      }
    }
    streams_.push_back(s);
  }
  return 0;
}

// Splits the limiter's rate evenly over the streams, with a guard against dividing by zero.
// Own-path streams need no call because sendSome() asks lim_ for each datagram. A failed ioctl
// ends the whole process.
void UdpWorker::steer() {
  uint64_t per = lim_.rate() / (streams_.empty() ? 1 : streams_.size());
  for (Stream& s : streams_)
    if (s.dev >= 0 && ::ioctl(s.dev, QORVEL_IOCTL_RATE, &per) != 0) {
      warnLog() << io_.prefix() << " ioctl: " << strerror(errno) << endl;
      exit(1);
    }
}

bool UdpWorker::control() {
  StatusRecord r;
  for (;;) {
    int got = io_.readControl(&r);
    if (got < 0) return false;
    if (got == 0) return true;
    if (r.kind == StatusRecord::REQUEST) {
      uint64_t bytes = rxBytes_;
      uint64_t lost = 0;
      for (Stream& s : streams_) {
        if (s.dev >= 0) {
          QorvelStats st;
          memset(&st, 0, sizeof st);
          if (::ioctl(s.dev, QORVEL_IOCTL_STATS, &st) != 0) {
            warnLog() << io_.prefix() << " ioctl: " << strerror(errno) << endl;
            return false;
          }
          bytes += st.rxBytes;
          lost += st.lost;
        } else {
          lost += s.rx.takeLost();
        }
      }
      rxBytes_ = 0;
      reports_++;
      // The loss sum has 64 bits but the record takes 32, so it is held at the maximum instead of
      // wrapping to a small number.
      if (!io_.report(makeStatus(StatusRecord::RECV, bytes, reports_, uint32_t(lost > 0xffffffffu ? 0xffffffffu : lost), 0)))
        return false;
    } else if (r.kind == StatusRecord::RECV) {
      unsigned char m[MARKER_SIZE];
      buildMarker(r.cpu, r.sequence, r.bytes, m);
      ssize_t n = ::send(ctl_, m, sizeof m, MSG_NOSIGNAL);
      // A short send is a failure too: the rest of the marker is not kept, so the peer would be
      // left with a broken one.
      if (n != ssize_t(sizeof m)) {
        warnLog() << io_.prefix() << " tcp send block: " << int(n) << " " << errno << " " << strerror(errno) << endl;
        return false;
      }
    }
  }
}

bool UdpWorker::onControlConn() {
  unsigned char in[32768];
  ssize_t n = ::recv(ctl_, in, sizeof in, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    infoLog() << io_.prefix() << " tcp recv: " << (n == 0 ? "peer closed" : strerror(errno)) << endl;
    return false;
  }
  bool ok = true;
  bool sending = (a_.direction & DIR_SEND) != 0;
  scan_.feed(in, size_t(n), [&](const Marker& m) {
    if (!ok) return;
    if (sending) {
      // m.bytes is the peer's own count of received bytes, so the rate follows what arrived there
      // and not what was sent here.
      lim_.adapt(m.bytes);
      steer();
    }
    uint32_t cpu = m.hasCpu() ? m.cpuLoad() : StatusRecord::CPU_UNKNOWN;
    ok = io_.report(makeStatus(StatusRecord::SEND, m.bytes, m.sequence, 0, cpu));
    lastMarker_ = nowUs();
  });
  return ok;
}

// A 1500-byte packet gives 1472 over IPv4 and 1452 over IPv6. The result never falls below
// DGRAM_HEADER, so the header fits and len - DGRAM_HEADER in sendSome() cannot wrap.
unsigned UdpWorker::datagramLen(unsigned size) const {
  return size > overhead_ + DGRAM_HEADER ? size - overhead_ : DGRAM_HEADER;
}

void UdpWorker::sendSome(uint64_t now) {
  if (streams_.empty()) return;
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  unsigned runMost = 1;
  if (gso_) {
    // With 1472-byte datagrams 65000 / 1472 = 44, so a run is 64768 bytes. With 100-byte ones 650
    // would fit and the cap of 64 applies.
    runMost = GSO_BYTES / datagramLen(a_.minSize);
    if (runMost > GSO_MOST) runMost = GSO_MOST;
    if (runMost == 0) runMost = 1;
  }
  for (unsigned k = 0; k < streams_.size(); k++) {
    Stream& s = streams_[(rot_ + k) % streams_.size()];
    if (s.dev >= 0) continue;
    unsigned n = 0, datagrams = 0;
    bool credit = true;
    while (n < BATCH && credit) {
      unsigned run = 0, bytes = 0;
      while (run < runMost) {
        unsigned size = lim_.next(now);
        // No credit left at this time. A run already begun still goes out, only shorter, and the
        // flag then ends the batch.
        if (size == 0) {
          credit = false;
          break;
        }
        unsigned len = datagramLen(size);
        unsigned char* d = tx_[n] + bytes;
        // txSeq moves only after the batch, so the number adds the count so far: with txSeq 100
        // and 44 datagrams they carry 100 to 143, and the next batch starts at 144.
        putDatagramHeader(d, s.txSeq + datagrams);
        if (a_.random) payload_.fill(d + DGRAM_HEADER, len - DGRAM_HEADER);
        bytes += len;
        datagrams++;
        run++;
      }
      if (run == 0) break;
      iov[n].iov_base = tx_[n];
      iov[n].iov_len = bytes;
      memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      n++;
    }
    if (n == 0) break;
    int sent = ::sendmmsg(s.fd, msgs, n, MSG_DONTWAIT);
    if (sent < 0 && gso_ && (errno == EINVAL || errno == EIO || errno == EMSGSIZE)) {
      // The path does not take segmented runs: one datagram per message
      // from now on (these are counted lost like any dropped datagram).
      infoLog() << io_.prefix() << "udp segmentation off: " << strerror(errno) << endl;
      gso_ = false;
      int off = 0;
      for (Stream& t : streams_) setsockopt(t.fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off);
    }
    // Datagrams the socket did not take are dropped, as a full link drops
    // them; the sequence numbers go on so the peer counts them lost.
    s.txSeq += datagrams;
  }
  rot_++;
}

void UdpWorker::receiveSome(Stream& s) {
  mmsghdr msgs[RX_BATCH];
  iovec iov[RX_BATCH];
  // At most 16 * 64 = 1024 datagrams per call, so a flooded stream cannot keep run() from the
  // control sockets. What is left makes poll() return again at once.
  for (int round = 0; round < RX_ROUNDS; round++) {
    for (unsigned i = 0; i < RX_BATCH; i++) {
      iov[i].iov_base = rxBuf_[i];
      iov[i].iov_len = sizeof rxBuf_[i];
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(s.fd, msgs, RX_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    for (int i = 0; i < n; i++) {
      // Only the header was copied; msg_len is the datagram's whole length.
      size_t len = msgs[i].msg_len;
      if (s.rx.take(rxBuf_[i], len)) rxBytes_ += len + overhead_;
    }
    // A short batch means the socket is drained for now. An error gives -1, which skips the loop
    // above and ends here as well.
    if (n < int(RX_BATCH)) return;
  }
}

int UdpWorker::run() {
  int rc = setup();
  if (rc != 0) return rc;
  infoLog() << io_.prefix() << "run" << endl;
  bool sending = (a_.direction & DIR_SEND) != 0;
  bool receiving = (a_.direction & DIR_RECV) != 0;
  lastMarker_ = nowUs();
  int waitMs = 0;
  vector<pollfd> pfds;
  for (;;) {
    // Rebuilt on each pass in a fixed order: the control descriptor, the TCP connection, then the
    // streams, so entry i belongs to streams_[i - 2].
    pfds.clear();
    pollfd p;
    p.revents = 0;
    p.fd = a_.controlFd;
    p.events = POLLIN;
    pfds.push_back(p);
    p.fd = ctl_;
    pfds.push_back(p);
    if (ownPath_ && receiving)
      for (Stream& s : streams_) {
        p.fd = s.fd;
        pfds.push_back(p);
      }
    if (ownPath_ && sending) {
      uint64_t w = lim_.waitUs(nowUs());
      // Rounded up, so 1500 us becomes 2 ms. Rounding down would turn a wait under 1 ms into 0 and
      // make the loop spin until there is credit. The cap keeps the marker check below running
      // about once a second.
      waitMs = w == 0 ? 0 : int((w + 999) / 1000);
      if (waitMs > 1000) waitMs = 1000;
    }
    int r = ::poll(pfds.data(), nfds_t(pfds.size()), waitMs);
    if (r < 0 && errno != EINTR) {
      warnLog() << io_.prefix() << " select: " << strerror(errno) << endl;
      return 0;
    }
    waitMs = 1000;
    if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))
      if (!control()) return 1;
    if (pfds[1].revents & (POLLIN | POLLHUP | POLLERR))
      if (!onControlConn()) return 0;
    for (size_t i = 2; i < pfds.size(); i++)
      if (pfds[i].revents & POLLIN) receiveSome(streams_[i - 2]);
    // Taken after the sockets are handled: onControlConn() may just have set lastMarker_, and with
    // an earlier time the unsigned difference below would wrap to a huge value and trigger a
    // back-off.
    uint64_t now = nowUs();
    if (ownPath_ && sending) sendSome(now);
    // After two seconds without a marker the limiter backs off. Resetting lastMarker_ puts two
    // more seconds before the next back-off.
    if (sending && now - lastMarker_ > 2000000u) {
      lim_.backOff();
      steer();
      lastMarker_ = now;
    }
  }
}

}  // namespace

int runUdpWorker(WorkerIo& io) {
  UdpWorker* w = new UdpWorker(io);  // large buffers: not on the stack
  int rc = w->run();
  delete w;
  return rc;
}

}  // namespace qorvel
