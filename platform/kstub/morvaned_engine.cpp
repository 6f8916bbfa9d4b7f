/*
 * Sends and checks numbered test frames on packet sockets and keeps statistics per port and
 * stream. Requests enter through ioctl, which changes the ports and streams under one lock. txLoop
 * sends the frames that are due and, once a second while a stream is sending, moves the running
 * counters into the finished block that get returns. rxLoop polls the receive sockets and passes
 * frames to receive, which sorts them by their footer. A byte in the wake pipe makes rxLoop
 * collect its sockets again. Route requests and injections work without the lock.
 */
#include "platform/kstub/morvaned_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/kstub/morvaned_route.h"

namespace kstub {

namespace {

const unsigned BURST = 64;
// Room for one frame in the loops' buffers; setStream refuses longer streams and rxLoop counts
// longer frames without looking into them.
const unsigned FRAME_ROOM = 16384;
const uint64_t SECOND = 1000000000ull;

// The clock that txLoop sleeps on, so these values can be used as wake-up times.
uint64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * SECOND + uint64_t(ts.tv_nsec);
}

uint32_t be32at(const unsigned char* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16at(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

// MTU and hardware type of an interface; false when it does not exist.
bool ifaceFacts(int ifindex, uint32_t& mtu, int& hwType) {
  // One socket for every lookup: each injection asks, and making and
  // closing a socket per call cost more than the send itself.
  static const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_ifindex = ifindex;
  // Only this lookup goes by index. It fills in the name, by which the next two find the
  // interface, and each call overwrites the previous answer in the same union.
  if (ioctl(fd, SIOCGIFNAME, &ifr) != 0) return false;
  bool ok = ioctl(fd, SIOCGIFMTU, &ifr) == 0;
  mtu = ok ? uint32_t(ifr.ifr_mtu) : 0;
  // Only a missing MTU makes the lookup fail; an unknown hardware type counts as Ethernet.
  hwType = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0 ? ifr.ifr_hwaddr.sa_family : ARPHRD_ETHER;
  return ok;
}

}  // namespace

// 0 stands for an unknown request, which morvaneDecode turns into ENOTTY.
size_t morvaneRecordSize(unsigned long request) {
  switch (request) {
    case MORVANE_IOCTL_SET_IFACE: return sizeof(morvane_iface_parameters);
    case MORVANE_IOCTL_SET_STREAM: return sizeof(morvane_stream_parameters);
    case MORVANE_IOCTL_GET: return sizeof(morvane_port_stats);
    case MORVANE_IOCTL_CONFIG: return sizeof(morvane_config_parameters);
    case MORVANE_IOCTL_ROUTE: return sizeof(morvane_route_parameters);
    case MORVANE_IOCTL_ROUTE6: return sizeof(morvane_route6_parameters);
    case MORVANE_IOCTL_INJECT: return sizeof(morvane_inject);
  }
  return 0;
}

int morvaneDecode(unsigned long request, const unsigned char*, size_t len) {
  size_t want = morvaneRecordSize(request);
  if (!want) return -ENOTTY;
  // Longer records pass, and only their leading part is used.
  if (len < want) return -EINVAL;
  return 0;
}

MorvaneEngine::MorvaneEngine() {
  pthread_mutex_init(&lock_, nullptr);
  memset(&cfg_, 0, sizeof cfg_);
  cfg_.clock_rate = MORVANE_CLOCK_RATE;
  cfg_.buckets = MORVANE_BUCKETS;
  cfg_.hist_shift = 10;
  // Marks the frames of this engine, so that receive measures latency only on those. The process
  // id serves when no random bytes come.
  if (getrandom(&instance_, sizeof instance_, 0) != sizeof instance_) instance_ = uint16_t(getpid());
}

// The order matters: the flag and the wake byte end the loops, the joins make sure that neither
// thread still uses a port, and only then are ports, sockets and lock released.
MorvaneEngine::~MorvaneEngine() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (threads_) {
    pthread_join(tx_, nullptr);
    pthread_join(rx_, nullptr);
  }
  reset();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
  if (injectRaw_ >= 0) close(injectRaw_);
  if (injectDgram_ >= 0) close(injectDgram_);
  pthread_mutex_destroy(&lock_);
}

// If the second thread cannot be made, the first is stopped and joined here. `threads_` stays
// false, so the destructor does not join again.
bool MorvaneEngine::start() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (pthread_create(&tx_, nullptr, &MorvaneEngine::txMain, this) != 0) return false;
  if (pthread_create(&rx_, nullptr, &MorvaneEngine::rxMain, this) != 0) {
    stop_ = true;
    pthread_join(tx_, nullptr);
    return false;
  }
  threads_ = true;
  return true;
}

// Drops all ports with their streams and sockets and restores the settings that config can change.
// It takes the lock itself, so the caller must not hold it.
void MorvaneEngine::reset() {
  pthread_mutex_lock(&lock_);
  for (Port* p : ports_) {
    for (Stream& s : p->streams)
      if (s.valid) morvane_packet_builder_cleanup(&s.build);
    closeSockets(p);
    delete p;
  }
  ports_.clear();
  cfg_.hist_shift = 10;
  cfg_.run_id = 0;
  cfg_.seq_check = 0;
  generation_ = 0;
  pthread_mutex_unlock(&lock_);
  // rxLoop may still be polling the sockets just closed; this makes it collect them again.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

int MorvaneEngine::ioctl(unsigned long request, unsigned char* rec, size_t len) {
  // Settles that `rec` holds a full record, on which the copies and casts below rely.
  int err = morvaneDecode(request, rec, len);
  if (err) return err;
  switch (request) {
    case MORVANE_IOCTL_ROUTE: {
      morvane_route_parameters r;
      memcpy(&r, rec, sizeof r);
      err = morvaneRoute4(r);
      if (!err) memcpy(rec, &r, sizeof r);
      return err;
    }
    case MORVANE_IOCTL_ROUTE6: {
      morvane_route6_parameters r;
      memcpy(&r, rec, sizeof r);
      err = morvaneRoute6(r);
      if (!err) memcpy(rec, &r, sizeof r);
      return err;
    }
    // Injection touches no port or stream: the sending threads go on.
    case MORVANE_IOCTL_INJECT: return inject(*reinterpret_cast<morvane_inject*>(rec));
  }
  pthread_mutex_lock(&lock_);
  switch (request) {
    case MORVANE_IOCTL_SET_IFACE: {
      morvane_iface_parameters r;
      memcpy(&r, rec, sizeof r);
      err = setIface(r);
      break;
    }
    case MORVANE_IOCTL_SET_STREAM: {
      morvane_stream_parameters* r = new morvane_stream_parameters;
      memcpy(r, rec, sizeof *r);
      err = setStream(*r);
      delete r;
      break;
    }
    case MORVANE_IOCTL_GET: err = get(*reinterpret_cast<morvane_port_stats*>(rec)); break;
    case MORVANE_IOCTL_CONFIG: {
      morvane_config_parameters r;
      memcpy(&r, rec, sizeof r);
      err = config(r);
      // The caller gets the engine's whole configuration back, not only what it sent.
      memcpy(rec, &r, sizeof r);
      break;
    }
  }
  pthread_mutex_unlock(&lock_);
  // The port may have new sockets or none, so rxLoop must rebuild its poll list.
  if (request == MORVANE_IOCTL_SET_IFACE && wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  return err;
}

// The caller holds the lock and uses the pointer only while holding it, since setIface and reset
// delete ports.
MorvaneEngine::Port* MorvaneEngine::findPort(uint32_t id) {
  for (Port* p : ports_)
    if (p->p.port_id == id) return p;
  return nullptr;
}

void MorvaneEngine::resetBlock(morvane_port_stats& b) {
  memset(&b, 0, sizeof b);
  // The largest value, so the first measured latency becomes the minimum. A block without samples
  // keeps it.
  for (morvane_stream_stats& s : b.streams) s.latency_min = 0xffffffffu;
}

// True when the port can send. A receive socket that fails leaves `rx` at -1: the port still
// sends, and rxLoop passes over it.
bool MorvaneEngine::openSockets(Port* p) {
  int hw = 0;
  if (!ifaceFacts(int(p->p.ifindex), p->mtu, hw)) return false;
  struct sockaddr_ll ll;
  memset(&ll, 0, sizeof ll);
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = int(p->p.ifindex);
  // Protocol 0 keeps this socket from receiving; that is left to `rx`.
  p->tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (p->tx >= 0) {
    int one = 1;
    // Frames go straight to the driver, past the traffic control queue.
    setsockopt(p->tx, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    int buf = 4 << 20;
    // The FORCE form may exceed the system's limit but needs the privilege for it; if refused, the
    // default size stays.
    setsockopt(p->tx, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    if (bind(p->tx, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) != 0) {
      close(p->tx);
      p->tx = -1;
    }
  }
  ll.sll_protocol = htons(ETH_P_ALL);
  p->rx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (p->rx >= 0) {
    int one = 1;
    // Without this the port would also receive, and count, the frames it sends itself.
    setsockopt(p->rx, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    int buf = 8 << 20;
    setsockopt(p->rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    if (bind(p->rx, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) != 0) {
      close(p->rx);
      p->rx = -1;
    }
  }
  return p->tx >= 0;
}

void MorvaneEngine::closeSockets(Port* p) {
  if (p->tx >= 0) close(p->tx);
  if (p->rx >= 0) close(p->rx);
  // -1 tells both loops to skip the port and makes a second call harmless.
  p->tx = p->rx = -1;
}

// Enabling a known port again opens new sockets with the new parameters but keeps its streams and
// counters. Disabling an unknown port is no error.
int MorvaneEngine::setIface(morvane_iface_parameters& r) {
  Port* p = findPort(r.port_id);
  if (r.enable) {
    if (!p) {
      p = new Port;
      memset(&p->cur, 0, sizeof p->cur);
      resetBlock(p->cur);
      resetBlock(p->done);
      ports_.insert(ports_.begin(), p);
    }
    closeSockets(p);
    p->p = r;
    // A failure is not reported here: the port exists with `tx` at -1, and setStream refuses
    // streams on it.
    openSockets(p);
    return 0;
  }
  if (!p) return 0;
  for (Stream& s : p->streams)
    if (s.valid) morvane_packet_builder_cleanup(&s.build);
  closeSockets(p);
  for (size_t i = 0; i < ports_.size(); ++i)
    if (ports_[i] == p) ports_.erase(ports_.begin() + i);
  delete p;
  return 0;
}

// A valid stream cannot be changed in place: it has to be cleared with `valid` 0 and then set
// anew.
int MorvaneEngine::setStream(morvane_stream_parameters& r) {
  Port* p = findPort(r.port_id);
  if (!p || r.stream >= MORVANE_MAX_STREAMS) return -EINVAL;
  Stream& s = p->streams[r.stream];
  if (!r.valid) {
    if (s.valid) morvane_packet_builder_cleanup(&s.build);
    s.valid = s.sending = false;
    s.highestRx = 0;
    return 0;
  }
  if (s.valid) {
    fprintf(stderr, "morvane_set_stream: already valid\n");
    return -EINVAL;
  }
  if (p->tx < 0) {
    fprintf(stderr, "morvane_set_stream: netdev gone\n");
    return -EINVAL;
  }
  // The MTU leaves out the 14 bytes of the Ethernet header, so 1500 allows frames of 1514. The cap
  // is the slot size that txLoop writes each frame into.
  uint32_t limit = p->mtu + 14 < FRAME_ROOM ? p->mtu + 14 : FRAME_ROOM;
  if (r.max_len > limit) {
    fprintf(stderr, "morvane_set_stream: too big packet for %u\n", p->p.ifindex);
    return -EINVAL;
  }
  const char* why = nullptr;
  if (morvane_stream_check(&r, limit, 0, &why) != 0) {
    fprintf(stderr, "morvane_set_stream: %s\n", why ? why : "refused");
    return -EINVAL;
  }
  memset(&s.build, 0, sizeof s.build);
  s.build.params = r;
  s.valid = true;
  s.sending = false;
  s.highestRx = 0;
  // Without a rate the stream is taken and valid but sends nothing.
  if (!r.rate_pps && !r.rate_mbps) return 0;
  if (!morvane_packet_builder_init(&s.build)) {
    s.valid = false;
    return -EINVAL;
  }
  s.build.run_id = cfg_.run_id;
  s.build.seq_check = cfg_.seq_check;
  s.build.instance = instance_;
  // Starts above the 0 in `highestRx`, so a first frame numbered 1 counts as in order.
  s.build.tx_seq = 1;
  uint64_t avg = (uint64_t(r.min_len) + r.max_len) / 2;
  if (!avg) avg = 1;
  // The packet rate wins when both are given. For lengths 64 to 1514 the average is 789; at 100
  // Mbit/s that is 12500000 bytes a second and an interval of 789 * 1000000000 / 12500000 = 63120
  // ns.
  uint64_t byteRate = r.rate_pps ? uint64_t(r.rate_pps) * avg : uint64_t(r.rate_mbps) * 1000000 / 8;
  if (!byteRate) byteRate = 1;
  s.intervalNs = avg * SECOND / byteRate;
  if (!s.intervalNs) s.intervalNs = 1;
  s.next = nowNs();
  // All ones means no end, and txLoop does not count it down.
  s.left = r.count ? r.count : 0xffffffffu;
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = s.next;
  morvane_rng_seed(&s.rng, seed);
  s.sending = true;
  return 0;
}

// Returns the last finished interval, not the running one, so the numbers hold still between two
// switches. A changed `generation` tells the caller that a new interval is there.
int MorvaneEngine::get(morvane_port_stats& r) {
  Port* p = findPort(r.port_id);
  if (!p) {
    fprintf(stderr, "morvane_get: cannot find port %d\n", int(r.port_id));
    return -EINVAL;
  }
  memcpy(r.streams, p->done.streams, sizeof r.streams);
  r.other_packets = p->done.other_packets;
  r.other_bytes = p->done.other_bytes;
  memset(r.reserved_end, 0, sizeof r.reserved_end);
  for (morvane_stream_stats& s : r.streams) s.tx_pending_packets = s.tx_pending_bytes = 0;
  r.port_id = p->p.port_id;
  r.generation = generation_;
  return 0;
}

// Restarts the interval count and puts the next switch a full second away; the counters stay.
// setStream copies the run id into the stream, so a new run id has to be configured before the
// streams are set, or receive counts their frames as other.
int MorvaneEngine::config(morvane_config_parameters& r) {
  generation_ = 0;
  nextSwitch_ = nowNs() + SECOND;
  cfg_.hist_shift = r.hist_shift;
  cfg_.run_id = r.run_id;
  cfg_.seq_check = r.seq_check;
  r = cfg_;
  r.reserved = 0;
  return 0;
}

// Checks one injection and fills in its address. Returns the shared socket for the interface's
// kind, or -1 with the reason in `err`.
int MorvaneEngine::injectTarget(const morvane_inject& r, IfaceSeen& seen, struct sockaddr_ll& ll, int& err) {
  // The facts of the interface asked last in this run: a run mostly goes
  // to one, and asking costs three system calls.
  if (!seen.asked || seen.ifindex != r.ifindex) {
    seen.asked = true;
    seen.ifindex = r.ifindex;
    seen.known = ifaceFacts(int(r.ifindex), seen.mtu, seen.hw);
  }
  uint32_t mtu = seen.mtu;
  int hw = seen.hw;
  // Holds for each refusal below, until the end sets it to 0.
  err = -EINVAL;
  if (!seen.known) {
    fprintf(stderr, "morvane_inject: could not find ifindex: %d\n", int(r.ifindex));
    return -1;
  }
  if (r.len > MORVANE_INJECT_MAX || r.len > mtu + 14) {
    fprintf(stderr, "morvane_inject: too long %u < %u mtu\n", mtu + 14, r.len);
    return -1;
  }
  bool ether = hw == ARPHRD_ETHER;
  // One socket of each kind for every injection: closing a packet socket
  // waits for the network's grace period, far longer than a send.
  int& fd = ether ? injectRaw_ : injectDgram_;
  if (fd < 0) {
    fd = socket(AF_PACKET, (ether ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  }
  memset(&ll, 0, sizeof ll);
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = int(r.ifindex);
  // On other links the kernel builds the link header itself and needs the protocol for it; an
  // Ethernet frame brings its own.
  ll.sll_protocol = ether ? 0 : htons(ETH_P_IP);
  err = 0;
  return fd;
}

int MorvaneEngine::inject(morvane_inject& r) {
  morvane_inject* one = &r;
  int result = 0;
  injectMany(&one, &result, 1);
  return result;
}

// Sends the records in order, in runs of up to 256 for one interface and one socket, and gives
// each record its own result.
void MorvaneEngine::injectMany(morvane_inject* const* recs, int* results, size_t n) {
  const size_t RUN = 256;
  struct mmsghdr msgs[RUN];
  struct iovec iov[RUN];
  struct sockaddr_ll lls[RUN];
  size_t index[RUN];
  IfaceSeen seen;
  size_t i = 0;
  while (i < n) {
    // A run of checked injections on one socket, in order; a refused one
    // gets its error and leaves the run's order as it is.
    size_t count = 0;
    int fd = -1;
    for (; i < n && count < RUN; ++i) {
      int err = 0;
      int on = injectTarget(*recs[i], seen, lls[count], err);
      if (on < 0) {
        results[i] = err;
        continue;
      }
      // The other kind of socket or another interface: a run of its own.
      if (fd >= 0 && (on != fd || lls[count].sll_ifindex != lls[0].sll_ifindex)) break;
      // A record that ended the run above has not been consumed: `i` still points at it, and the
      // next run checks it again.
      fd = on;
      iov[count].iov_base = recs[i]->frame;
      iov[count].iov_len = recs[i]->len;
      memset(&msgs[count], 0, sizeof msgs[count]);
      msgs[count].msg_hdr.msg_name = &lls[count];
      msgs[count].msg_hdr.msg_namelen = sizeof lls[count];
      msgs[count].msg_hdr.msg_iov = &iov[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      // Refused records leave gaps, so a message has to remember its record. If record 1 of 0 to 3
      // is refused, the messages belong to records 0, 2 and 3, and a failure of message 1 goes to
      // results[2].
      index[count++] = i;
      results[i] = 0;
    }
    size_t at = 0;
    if (count && fd == injectRaw_ && ring_.usable()) {
      // Ethernet frames go through the transmit ring, one send per run; what
      // it leaves goes message by message below.
      const unsigned char* frames[RUN];
      uint32_t lens[RUN];
      int errs[RUN];
      for (size_t k = 0; k < count; ++k) {
        frames[k] = recs[index[k]]->frame;
        lens[k] = recs[index[k]]->len;
      }
      // `at` is the number of messages the ring has dealt with, each with its result in `errs`.
      at = ring_.send(lls[0].sll_ifindex, frames, lens, count, errs);
      for (size_t k = 0; k < at; ++k) results[index[k]] = errs[k];
    }
    while (at < count) {
      // May send only some of the messages; the loop goes on from the first one left.
      int sent = sendmmsg(fd, msgs + at, unsigned(count - at), 0);
      if (sent > 0) {
        at += size_t(sent);
        continue;
      }
      // The first unsent one failed: it alone gets the error.
      int e = sent < 0 ? errno : EIO;
      const morvane_inject& r = *recs[index[at]];
      fprintf(stderr, "morvane_inject: %u fast path tx len:%u ret:%d\n", r.ifindex, r.len, -e);
      // The caller sees EINVAL whatever the cause; the errno itself goes only to stderr.
      results[index[at]] = -EINVAL;
      ++at;
    }
  }
}

// A stream that has used up its count still has `sending` set, so the intervals go on switching
// and its last frames reach the finished block.
bool MorvaneEngine::anySending() const {
  for (const Port* p : ports_)
    for (const Stream& s : p->streams)
      if (s.sending) return true;
  return false;
}

// The caller holds the lock, so get cannot see a half-copied block. `highestRx` is left alone,
// which carries the sequence check across intervals.
void MorvaneEngine::switchInterval() {
  ++generation_;
  for (Port* p : ports_) {
    p->done = p->cur;
    resetBlock(p->cur);
  }
}

// pthread_create takes a plain function, so the object comes in as its argument.
void* MorvaneEngine::txMain(void* self) {
  static_cast<MorvaneEngine*>(self)->txLoop();
  return nullptr;
}

void* MorvaneEngine::rxMain(void* self) {
  static_cast<MorvaneEngine*>(self)->rxLoop();
  return nullptr;
}

// Each pass sends what is due on every stream while holding the lock, then sleeps without it,
// which is when requests get their turn.
void MorvaneEngine::txLoop() {
  vector<unsigned char> room;
  room.resize(BURST * FRAME_ROOM);
  struct mmsghdr msgs[BURST];
  struct iovec iov[BURST];
  while (!stop_) {
    uint64_t wakeAt;
    pthread_mutex_lock(&lock_);
    uint64_t now = nowNs();
    bool sending = anySending();
    if (sending && now >= nextSwitch_) {
      switchInterval();
      // Normally steps by one second from the planned time, so small delays do not add up: planned
      // 10 s and now 10.003 s gives 11 s. When more than a second late, it counts from now: 12.5 s
      // gives 13.5 s.
      nextSwitch_ = nextSwitch_ + SECOND > now ? nextSwitch_ + SECOND : now + SECOND;
    }
    // Sleeps 10 ms at most, so a new stream or the stop flag is noticed soon without a signal to
    // this thread.
    wakeAt = now + 10000000ull;
    if (sending && nextSwitch_ < wakeAt) wakeAt = nextSwitch_;
    for (Port* p : ports_) {
      if (p->tx < 0) continue;
      for (unsigned sn = 0; sn < MORVANE_MAX_STREAMS; ++sn) {
        Stream& s = p->streams[sn];
        if (!s.sending || !s.left) continue;
        // More than a second behind, the backlog is dropped rather than sent in one long burst.
        if (s.next + SECOND < now) s.next = now;
        unsigned n = 0;
        uint32_t lens[BURST];
        while (n < BURST && s.left && s.next <= now) {
          uint32_t len = morvane_frame_len(&s.build, &s.rng);
          unsigned char* f = room.data() + n * FRAME_ROOM;
          morvane_write_frame(&s.build, &s.rng, f, len);
          iov[n].iov_base = f;
          iov[n].iov_len = len;
          memset(&msgs[n], 0, sizeof msgs[n]);
          msgs[n].msg_hdr.msg_iov = &iov[n];
          msgs[n].msg_hdr.msg_iovlen = 1;
          lens[n] = len;
          // Steps from the planned time and not from now, so a late pass catches up and the mean
          // rate holds. At an interval of 1 ms, a pass that comes 5 ms after the planned time
          // sends 6 frames.
          s.next += s.intervalNs;
          if (s.left != 0xffffffffu) --s.left;
          ++n;
        }
        if (n) {
          // Must not wait, because the lock is held.
          int sent = sendmmsg(p->tx, msgs, n, MSG_DONTWAIT);
          if (sent < 0) sent = 0;
          morvane_stream_stats& st = p->cur.streams[sn];
          for (int i = 0; i < sent; ++i) {
            ++st.tx_packets;
            st.tx_bytes += lens[i];
          }
          unsigned unsent = n - unsigned(sent);
          if (unsent) {
            // The queue is full: the frames go again at the next pass.
            s.next -= uint64_t(unsent) * s.intervalNs;
            if (s.left != 0xffffffffu) s.left += unsent;
          }
        }
        // When a backlog remains, `next` is already past and the following pass starts without a
        // sleep.
        if (s.left && s.next < wakeAt) wakeAt = s.next;
      }
    }
    pthread_mutex_unlock(&lock_);
    uint64_t after = nowNs();
    if (wakeAt > after) {
      struct timespec ts;
      ts.tv_sec = time_t(wakeAt / SECOND);
      ts.tv_nsec = long(wakeAt % SECOND);
      // Sleeps until an absolute time, so whatever passes between the calculation and this call
      // does not lengthen the pause.
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
  }
}

// Called with the lock held. A frame without this engine's footer or with another run id counts as
// other traffic; a wrong checksum counts only as such and leaves the packet and latency numbers
// alone.
void MorvaneEngine::receive(Port* p, const unsigned char* frame, uint32_t len) {
  morvane_port_stats& b = p->cur;
  if (len < MORVANE_FOOTER_LEN) {
    ++b.other_packets;
    b.other_bytes += len;
    return;
  }
  const unsigned char* f = frame + len - MORVANE_FOOTER_LEN;
  if (f[0] != MORVANE_FOOTER_MAGIC0 || f[1] != MORVANE_FOOTER_MAGIC1) {
    ++b.other_packets;
    b.other_bytes += len;
    return;
  }
  unsigned sn = f[MORVANE_FOOTER_STREAM];
  if (sn >= MORVANE_MAX_STREAMS) return;
  if (f[MORVANE_FOOTER_RUN_ID] != cfg_.run_id) {
    ++b.other_packets;
    b.other_bytes += len;
    return;
  }
  morvane_stream_stats& st = b.streams[sn];
  uint16_t field;
  memcpy(&field, f + MORVANE_FOOTER_CSUM, 2);
  // A zero field means that the frame carries no checksum, and the check is skipped.
  if (field) {
    uint32_t covered = be16at(f + MORVANE_FOOTER_CSUM_LEN);
    // The covered length comes from the frame itself, so it is held between the footer's and the
    // frame's length before the sum uses it.
    if (covered > len || covered < MORVANE_FOOTER_LEN || morvane_footer_csum(frame, len, covered) != field) {
      ++st.rx_bad_csum;
      return;
    }
  }
  ++st.rx_packets;
  st.rx_bytes += len;
  if (cfg_.seq_check) {
    uint32_t seq = be32at(f + MORVANE_FOOTER_SEQ);
    Stream& s = p->streams[sn];
    // The signed difference survives the wrap of the counter: 2 after 0xffffffff is a difference
    // of 3 and counts as newer. A repeated number gives 0 and counts as out of order, as does a
    // late one.
    if (int32_t(seq - s.highestRx) > 0)
      s.highestRx = seq;
    else
      ++st.rx_out_of_order;
  }
  uint16_t inst;
  memcpy(&inst, f + MORVANE_FOOTER_INSTANCE, 2);
  if (inst != instance_) return;
  // Unsigned 32-bit subtraction stays right when the clock wraps between sending and receiving, as
  // long as the latency is below 2^32 ns, about 4.3 s.
  uint32_t d = morvane_now_ns32() - be32at(f + MORVANE_FOOTER_TIME);
  if (d < st.latency_min) st.latency_min = d;
  if (d > st.latency_max) st.latency_max = d;
  st.latency_sum += d;
  // The remainder keeps the shift below 32, beyond which it is undefined. With a shift of 10, a
  // latency of 5000 ns falls in bucket 4; values past the last bucket still count in minimum,
  // maximum and sum.
  uint32_t bucket = d >> (cfg_.hist_shift % 32);
  if (bucket < MORVANE_BUCKETS) ++st.latency_histogram[bucket];
}

// Builds the poll list anew in each round under the lock and waits without it, so requests can
// change ports in the meantime.
void MorvaneEngine::rxLoop() {
  vector<unsigned char> room;
  room.resize(BURST * FRAME_ROOM);
  struct mmsghdr msgs[BURST];
  struct iovec iov[BURST];
  while (!stop_) {
    vector<struct pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    pthread_mutex_lock(&lock_);
    for (Port* p : ports_)
      if (p->rx >= 0) fds.push_back({p->rx, POLLIN, 0});
    pthread_mutex_unlock(&lock_);
    // The timeout makes the loop look at the stop flag at least once a second, even without a wake
    // byte.
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    // The ports have changed, so the descriptors in this list may be closed. Empties the pipe,
    // whose read end does not block, and starts over.
    if (fds[0].revents) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (unsigned k = 0; k < BURST; ++k) {
        iov[k].iov_base = room.data() + k * FRAME_ROOM;
        iov[k].iov_len = FRAME_ROOM;
        memset(&msgs[k], 0, sizeof msgs[k]);
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      pthread_mutex_lock(&lock_);
      // The port may have gone or been reopened since the poll, so it is looked up again under the
      // lock; if it is not found, nothing is read.
      Port* port = nullptr;
      for (Port* p : ports_)
        if (p->rx == fds[i].fd) port = p;
      // MSG_TRUNC makes `msg_len` the frame's real length even when it was cut, which the test
      // below needs.
      int n = port ? recvmmsg(fds[i].fd, msgs, BURST, MSG_DONTWAIT | MSG_TRUNC, nullptr) : 0;
      for (int k = 0; k < n; ++k) {
        uint32_t len = msgs[k].msg_len;
        if (len > FRAME_ROOM) {
          // Longer than the room: its footer is not in the bytes read.
          ++port->cur.other_packets;
          port->cur.other_bytes += len;
          continue;
        }
        receive(port, room.data() + k * FRAME_ROOM, len);
      }
      pthread_mutex_unlock(&lock_);
    }
  }
}

}  // namespace kstub
