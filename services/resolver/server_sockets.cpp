/*
 * Serves DNS clients over UDP and TCP: opens the server sockets, turns datagrams and
 * length-prefixed stream messages into acceptQuery calls, and sends the finished replies. A
 * ClientKey names one query, and clients_ maps it to the ReplyContext that says where the answer
 * goes; enterClient stores the entry, and sendReply or discardClient uses it up, so an answer may
 * come at once or much later. UDP replies made while a received batch is being worked through are
 * collected and flushed together, while TCP replies queue in their session until the socket takes
 * them. startListeners must have sized the buffers before anything is received, and closeAll ends
 * all sockets, sessions and waiting clients at once.
 */
#include "services/resolver/server_sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/resolver/dns_message.h"
#include "services/resolver/log_line.h"
#include "services/resolver/resolver.h"

namespace {

const uint16_t kDnsPort = 53;
// Receive slots of one batch, in bytes (the slot count follows from the
// largest datagram taken).
const unsigned kRxBytes = 256 * 1024;
// Kernel receive buffer of a UDP server socket: a burst of several hundred
// queries that arrives while the loop is busy must not overflow it (the
// default holds about two hundred small datagrams).
const int kUdpReceiveBuffer = 1 << 20;
// The platform kernel's socket option that tells whether an address belongs
// to a hotspot client (0 = it does).
const int kHotspotOption = 89;

// Lets composeFor leave the message uncopied when there is no OPT record to strip. It looks at the
// same three sections that composeFor cleans.
bool carriesOpt(const DnsMessage& m) {
  for (const vector<DnsRecord>* sec : {&m.answer, &m.authority, &m.additional})
    for (const DnsRecord& r : *sec)
      if (r.type == DnsType::OPT) return true;
  return false;
}

bool setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The address goes in through the option's value buffer, in network byte order. Only the success
// of the call counts as the answer; the value left in v is not read.
bool isHotspotClient(int fd, IPAddr addr) {
  unsigned v = addr.addr;
  socklen_t len = sizeof(v);
  return getsockopt(fd, IPPROTO_IP, kHotspotOption, &v, &len) == 0;
}

// Fills only the address of the peer's family, so the caller must pass the other one in empty.
// Addresses stay in network byte order and the port becomes host order. An IPv4 client accepted on
// an IPv6 socket has family AF_INET6 and so lands in v6, in mapped form.
void peerToKey(const sockaddr_storage& ss, IPAddr& v4, IPAddr6& v6, uint16_t& port) {
  if (ss.ss_family == AF_INET) {
    const sockaddr_in& sa = reinterpret_cast<const sockaddr_in&>(ss);
    v4.addr = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
  } else {
    const sockaddr_in6& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    memcpy(v6.b, &sa.sin6_addr, 16);
    port = ntohs(sa.sin6_port);
  }
}

}  // namespace

// --- ClientKey ---

string ClientKey::text() const {
  // A UDP query from port 5000 with id 0x1a2b gives "udp.", the address, then ":5000.1a2b": the
  // port is decimal and the id hexadecimal.
  string t;
  if (hotspot) t += "hotspot.";
  t += tcp ? "tcp." : "udp.";
  if (v4.addr) t += v4.str();
  if (!v6.empty()) t += v6.str(false);
  zl::appendf(t, ":%u.%x", unsigned(port), unsigned(id));
  return t;
}

string ClientKey::prefix() const {
  string t = text();
  t += ": ";
  return t;
}

string ClientKey::peerText() const {
  string t = v4.addr ? v4.str() : v6.str(false);
  zl::appendf(t, ":%u", unsigned(port));
  return t;
}

// Strict ordering for the clients_ map: UDP before TCP, then non-hotspot before hotspot, then
// address, port and id. It covers the fields that tell two waiting queries apart; a field left out
// would merge the entries of different clients.
bool ClientKey::operator<(const ClientKey& o) const {
  if (tcp != o.tcp) return !tcp;
  if (hotspot != o.hotspot) return !hotspot;
  if (v4.addr != o.v4.addr) return ntohl(v4.addr) < ntohl(o.v4.addr);
  int c = memcmp(v6.b, o.v6.b, 16);
  if (c) return c < 0;
  if (port != o.port) return port < o.port;
  return id < o.id;
}

// --- DnsListener ---

DnsListener::DnsListener(DnsResolver& resolver, zl::ThinRunner& runner)
    : resolver_(resolver), runner_(runner) {
  setLeaveDelay = [](unsigned ticks) {
    if (zl::Looper* l = zl::getLooper()) l->setupLeave(ticks);
  };
  // The callback restarts the timer itself, so sweep keeps running once per kSessionTicks. A
  // session's deadline is also kSessionTicks ahead, so an idle one ends at the first sweep past
  // its deadline, up to about two periods after its last input.
  sweepTimer_.setCallback([this] {
    sweep();
    sweepTimer_.start(kSessionTicks);
  });
  sweepTimer_.start(kSessionTicks);
}

DnsListener::~DnsListener() {
  sweepTimer_.stop();
  closeAll();
}

void DnsListener::applyLeaveDelay(unsigned ticks) {
  if (setLeaveDelay) setLeaveDelay(ticks);
}

bool DnsListener::anyOpen() const {
  return udp4_ >= 0 || udp6_ >= 0 || tcpListen_ >= 0 || hotUdp_ >= 0 || hotTcp_ >= 0;
}

// Does nothing for a socket that is not open. The runner forgets the descriptor before close,
// because the system may hand the same number to the next socket opened.
void DnsListener::closeFd(int& fd) {
  if (fd < 0) return;
  runner_.removeSocket(fd);
  close(fd);
  fd = -1;
}

void DnsListener::closeAll() {
  for (auto& e : sessions_) {
    runner_.removeSocket(e.first);
    close(e.first);
    delete e.second;
  }
  sessions_.clear();
  // Requests still being resolved lose their way back here; a later sendReply for one of them
  // finds no entry and only logs.
  clients_.clear();
  closeFd(udp4_);
  closeFd(udp6_);
  closeFd(tcpListen_);
  closeFd(hotUdp_);
  closeFd(hotTcp_);
  buffer_ = vector<unsigned char>();
  rxSlots_ = vector<unsigned char>();
  rxSlotCount_ = 0;
  heldCount_ = 0;
  heldBytes_ = 0;
  // Tells a receiveUdp that is still walking its batch that the slots it reads from are gone.
  // Comparing descriptors alone would not do, since a reopened socket can get the same number.
  ++generation_;
}

// The callback holds a plain this pointer, so the descriptor has to be removed from the runner
// before the listener goes away.
void DnsListener::watch(int fd, void (DnsListener::*fn)(int, unsigned)) {
  runner_.addSocket(fd, zl::ThinRunner::READ, [this, fn](int s, unsigned ev) { (this->*fn)(s, ev); });
}

// Binds fd to `port` on the any-address of its family; on failure logs,
// closes fd and returns false.
static bool bindAny(int fd, bool v6, uint16_t port, const char* what) {
  int rc;
  if (v6) {
    // Zero-initialising leaves the address field at the any-address; only family and port need
    // setting.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  if (rc == 0) return true;
  // Saved first, because the output below may change errno before the second message uses it.
  int e = errno;
  cout << "bind socket: " << strerror(e) << "\n";
  cout << what << strerror(e) << "\n";
  close(fd);
  return false;
}

// Datagram socket on the any-address: packet info on (replies leave from the
// address the query came to), path-MTU discovery off.
int DnsListener::openUdp(bool v6, uint16_t port, const char* what) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    cout << what << strerror(errno) << "\n";
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rcv = kUdpReceiveBuffer;
  // SO_RCVBUFFORCE can exceed the system-wide limit but needs the privilege for it; without that,
  // SO_RCVBUF asks for the same size and the kernel caps it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof(rcv)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    int pmtu = IPV6_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    // Without path-MTU discovery the don't-fragment bit stays off, so a reply larger than the
    // path's MTU is fragmented instead of refused.
    int pmtu = IP_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  }
  // bindAny has already closed fd when it fails, so closing it again here could hit an unrelated
  // descriptor.
  if (!bindAny(fd, v6, port, what)) return -1;
  if (!setNonBlocking(fd)) {
    cout << what << strerror(errno) << "\n";
    close(fd);
    return -1;
  }
  return fd;
}

int DnsListener::openTcp(bool v6, uint16_t port, const char* what) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    cout << what << strerror(errno) << "\n";
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (!bindAny(fd, v6, port, what)) return -1;
  // The listening socket is non-blocking because a client can vanish between the wake-up and
  // accept, which would otherwise block the whole loop.
  if (listen(fd, 1) != 0 || !setNonBlocking(fd)) {
    cout << what << strerror(errno) << "\n";
    close(fd);
    return -1;
  }
  return fd;
}

// Also serves as restart: everything open is closed first. False means the buffers could not be
// had; a socket that fails to open is only logged and leaves its descriptor negative, while the
// others carry on.
bool DnsListener::startListeners(bool hotspotOn, bool remoteOn, uint16_t hotspotPort, unsigned maxUdp) {
  udpLimit_ = maxUdp < kUdpCap ? maxUdp : kUdpCap;
  closeAll();
  // At least 4096 bytes even under a smaller UDP limit, as TCP reads use buffer_ too.
  unsigned size = udpLimit_ > 4096 ? udpLimit_ : 4096;
  buffer_.resize(size);
  rxSlotSize_ = size;
  // With 4096-byte slots this gives 262144 / 4096 = 64 slots, with 8192-byte ones 32. The cap at
  // kUdpBatch below is a must, since receiveUdp's arrays on the stack have that many elements.
  rxSlotCount_ = kRxBytes / size;
  if (rxSlotCount_ < 1) rxSlotCount_ = 1;
  if (rxSlotCount_ > kUdpBatch) rxSlotCount_ = kUdpBatch;
  rxSlots_.resize(size_t(rxSlotSize_) * rxSlotCount_);
  held_.resize(kUdpBatch);
  heldData_.resize(kBatchBytes);
  // A resize that could not get its memory is recognised by the size it left behind.
  if (buffer_.size() != size || rxSlots_.size() != size_t(rxSlotSize_) * rxSlotCount_ ||
      held_.size() != kUdpBatch || heldData_.size() != kBatchBytes) {
    cout << "buffer allocation error " << size << "\n";
    udpLimit_ = 0;
    rxSlotCount_ = 0;
    return false;
  }
  if (remoteOn) {
    udp4_ = openUdp(false, kDnsPort, "create udp socket: ");
    if (udp4_ >= 0) watch(udp4_, &DnsListener::onUdp);
    udp6_ = openUdp(true, kDnsPort, "create udp6 socket: ");
    // There is one TCP listener, not one per family: it is IPv6 when the IPv6 UDP socket opened,
    // else IPv4.
    if (udp6_ >= 0) {
      watch(udp6_, &DnsListener::onUdp);
      tcpListen_ = openTcp(true, kDnsPort, "create tcp6 socket: ");
      tcpListenV6_ = true;
    } else {
      tcpListen_ = openTcp(false, kDnsPort, "create tcp socket: ");
      tcpListenV6_ = false;
    }
    if (tcpListen_ >= 0) watch(tcpListen_, &DnsListener::onTcpAccept);
  }
  if (hotspotOn) {
    hotUdp_ = openUdp(false, hotspotPort, "create udp hot socket: ");
    if (hotUdp_ >= 0) watch(hotUdp_, &DnsListener::onHotUdp);
    hotTcp_ = openTcp(false, hotspotPort, "create tcp hot socket: ");
    if (hotTcp_ >= 0) watch(hotTcp_, &DnsListener::onHotTcpAccept);
  }
  // The delay is applied only when leaving is allowed and no listener was asked for; otherwise it
  // is set to 0.
  if (!leaveAllowed_ || remoteOn || hotspotOn) {
    applyLeaveDelay(0);
    return true;
  }
  applyLeaveDelay(kLeaveDelay);
  return leaveAllowed_;
}

void DnsListener::setLeaveAllowed(bool flag) {
  leaveAllowed_ = flag;
  // With sockets open the delay stays as it is; the stored flag then takes effect at the next
  // startListeners.
  if (!anyOpen()) applyLeaveDelay(flag ? kLeaveDelay : 0);
}

// A second query with the same key, such as a client's repeat from the same port with the same id,
// replaces the earlier context, so one reply answers both.
void DnsListener::enterClient(const ClientKey& key, const ReplyContext& ctx) {
  clients_[key] = ctx;
}

// --- UDP ---

void DnsListener::onUdp(int fd, unsigned) { receiveUdp(fd, false); }
void DnsListener::onHotUdp(int fd, unsigned) { receiveUdp(fd, true); }

// Takes up to a batch of datagrams per wake-up with one recvmmsg: one loop
// turn and one system call per datagram would cost more than answering from
// the cache. The replies made meanwhile leave together when the batch ends.
void DnsListener::receiveUdp(int fd, bool hotspot) {
  if (buffer_.empty() || !rxSlotCount_) return;
  mmsghdr mm[kUdpBatch];
  iovec iov[kUdpBatch];
  sockaddr_storage peers[kUdpBatch];
  // Aligned for cmsghdr, because the kernel writes control headers into these bytes.
  alignas(cmsghdr) unsigned char controls[kUdpBatch][kControlSpace];
  unsigned count = rxSlotCount_;
  for (unsigned i = 0; i < count; ++i) {
    iov[i].iov_base = rxSlots_.data() + size_t(i) * rxSlotSize_;
    iov[i].iov_len = rxSlotSize_;
    memset(&mm[i], 0, sizeof mm[i]);
    mm[i].msg_hdr.msg_name = &peers[i];
    mm[i].msg_hdr.msg_namelen = sizeof(peers[i]);
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
    mm[i].msg_hdr.msg_control = controls[i];
    mm[i].msg_hdr.msg_controllen = sizeof(controls[i]);
  }
  // MSG_DONTWAIT makes the call return what is queued now, so a partly filled batch does not wait
  // for more.
  int got = recvmmsg(fd, mm, count, MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) cout << "udp recv: " << strerror(errno) << "\n";
    return;
  }
  unsigned generation = generation_;
  // Only replies made inside the loop below are held. One that is ready later, after an upstream
  // answer for instance, finds the flag off and goes out directly.
  holdReplies_ = true;
  for (int i = 0; i < got; ++i) {
    // The sockets (and the slots) may have been closed or reopened meanwhile.
    if (generation != generation_ || (fd != udp4_ && fd != udp6_ && fd != hotUdp_)) break;
    const msghdr& h = mm[i].msg_hdr;
    acceptDatagram(fd, hotspot, static_cast<const unsigned char*>(iov[i].iov_base), mm[i].msg_len, peers[i],
                   h.msg_namelen, controls[i], unsigned(h.msg_controllen), h.msg_flags);
  }
  // Cleared before the flush; left on, later replies would sit in the batch until the next
  // datagram arrived. If the sockets were closed during the loop, closeAll has emptied the batch
  // and the flush sends nothing.
  holdReplies_ = false;
  flushReplies();
}

void DnsListener::acceptDatagram(int fd, bool hotspot, const unsigned char* data, unsigned n,
                                 const sockaddr_storage& peer, socklen_t peerLen, const unsigned char* control,
                                 unsigned controlLen, int flags) {
  // A DNS header alone takes 12 bytes, so anything shorter cannot even supply an id to answer
  // with.
  if (n <= 11) {
    cout << "too small dns message\n";
    return;
  }
  ReplyContext ctx;
  ctx.fd = fd;
  ctx.peer = peer;
  ctx.peerLen = peerLen;
  // A cut control message would give the reply a wrong source address:
  // send it without packet info instead.
  if (!(flags & MSG_CTRUNC) && controlLen <= sizeof(ctx.control)) {
    memcpy(ctx.control, control, controlLen);
    ctx.controlLen = controlLen;
  }
  ClientKey key;
  uint16_t port = 0;
  peerToKey(ctx.peer, key.v4, key.v6, port);
  key.port = port;
  if (hotspot) {
    // The family is tested first because key.v4 is filled only for AF_INET peers.
    if (ctx.peer.ss_family != AF_INET || !isHotspotClient(fd, key.v4)) {
      cout << "request not from hotspot " << key.v4.str() << "\n";
      return;
    }
    key.hotspot = true;
  }
  resolver_.acceptQuery(data, n, key, ctx);
}

// --- TCP ---

void DnsListener::onTcpAccept(int fd, unsigned) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  int cfd = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (cfd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) cout << "tcp accept failed: " << strerror(errno) << "\n";
    return;
  }
  addSession(cfd, peer, false);
}

void DnsListener::onHotTcpAccept(int fd, unsigned) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  int cfd = accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (cfd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) cout << "accept failed: " << strerror(errno) << "\n";
    return;
  }
  // The hotspot listener is opened as IPv4 only, so the peer can be read as sockaddr_in.
  IPAddr a{reinterpret_cast<sockaddr_in&>(peer).sin_addr.s_addr};
  if (!isHotspotClient(fd, a)) {
    cout << "connect not from hotspot " << a.str() << "\n";
    close(cfd);
    return;
  }
  addSession(cfd, peer, true);
}

// Takes over cfd: it is closed here when the session cannot be set up, and otherwise belongs to
// the session until closeSession or closeAll.
void DnsListener::addSession(int cfd, const sockaddr_storage& peer, bool hotspot) {
  if (sessions_.size() >= maxTcpSessions_) {
    cout << "tcp session limit reached\n";
    close(cfd);
    return;
  }
  if (!setNonBlocking(cfd)) {
    cout << "fcntl O_NONBLOCK: " << strerror(errno) << "\n";
    close(cfd);
    return;
  }
  TcpSession* s = new TcpSession;
  s->fd = cfd;
  s->hotspot = hotspot;
  peerToKey(peer, s->v4, s->v6, s->port);
  string addr = s->v4.addr ? s->v4.str() : s->v6.str(false);
  if (hotspot)
    cout << "dns tcp connect from: " << addr << ":" << unsigned(s->port) << "\n";
  else
    cout << "tcp connect from: " << addr << ":" << unsigned(s->port) << " " << cfd << "\n";
  s->deadline = zl::getJiffies() + kSessionTicks;
  sessions_[cfd] = s;
  watch(cfd, &DnsListener::onTcp);
}

void DnsListener::onTcp(int fd, unsigned events) {
  auto it = sessions_.find(fd);
  if (it == sessions_.end()) {
    cout << "BUG: tcp socket not registered " << fd << "\n";
    // Dropping the watch keeps an unknown descriptor from waking the loop again and again.
    runner_.removeSocket(fd);
    return;
  }
  TcpSession& s = *it->second;
  if ((events & zl::ThinRunner::WRITE) && !s.out.empty()) {
    // A failed flush has deleted the session, so s must not be touched after it.
    if (!flushTcp(s)) return;
  }
  // Anything besides writability, errors included, goes to the read, which then reports the error
  // or the end of the stream and closes the session.
  if (events & ~unsigned(zl::ThinRunner::WRITE)) readTcp(s);
}

void DnsListener::readTcp(TcpSession& s) {
  int fd = s.fd;
  cout << "tcp request " << fd << "\n";
  if (buffer_.empty()) return;
  ssize_t n = read(fd, buffer_.data(), buffer_.size());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    if (n < 0) cout << "tcp recv: " << strerror(errno) << "\n";
    closeSession(fd, "tcp remote close ");
    return;
  }
  // Only received bytes extend the deadline; sending a reply does not.
  s.deadline = zl::getJiffies() + kSessionTicks;
  // Collected per session because a read may end in the middle of a message, and because buffer_
  // is shared: a UDP reply composed during acceptQuery would overwrite it.
  s.in.insert(s.in.end(), buffer_.data(), buffer_.data() + n);
  // 14 bytes are the two-byte length prefix plus a 12-byte DNS header. The loop handles several
  // queries that arrived in one read.
  while (s.in.size() >= 14) {
    // The prefix is big-endian and does not count itself: bytes 0x01 0x2c mean 300, so 302 bytes
    // must be present before the message is taken.
    unsigned len = unsigned(s.in[0]) << 8 | s.in[1];
    if (s.in.size() < len + 2) break;
    // Take the message off first: the resolver may answer (and write to this
    // session) before it returns, or the session may go away.
    vector<unsigned char> msg(s.in.begin() + 2, s.in.begin() + 2 + len);
    s.in.erase(s.in.begin(), s.in.begin() + 2 + len);
    if (len < 12) {
      cout << "too small dns message\n";
      continue;
    }
    ClientKey key;
    key.tcp = true;
    key.v4 = s.v4;
    key.v6 = s.v6;
    key.port = s.port;
    ReplyContext ctx;
    ctx.fd = fd;
    ctx.tcp = true;
    resolver_.acceptQuery(msg.data(), len, key, ctx);
    if (sessions_.find(fd) == sessions_.end()) return;  // closed meanwhile
  }
}

// Writes what the socket takes; the rest waits for writability. False when
// the session was closed.
bool DnsListener::flushTcp(TcpSession& s) {
  while (s.outOffset < s.out.size()) {
    ssize_t n = write(s.fd, s.out.data() + s.outOffset, s.out.size() - s.outOffset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      cout << "tcp reply: " << strerror(errno) << "\n";
      closeSession(s.fd, "tcp remote close ");
      return false;
    }
    if (size_t(n) > s.out.size() - s.outOffset) {
      cout << "tcp reply: unexpected state\n";
      closeSession(s.fd, "tcp remote close ");
      return false;
    }
    s.outOffset += unsigned(n);
  }
  // Once drained, interest in writability is dropped, since an idle socket is nearly always
  // writable and would wake the loop constantly. With bytes left, WRITE is requested so that onTcp
  // resumes at outOffset.
  if (s.outOffset >= s.out.size()) {
    s.out.clear();
    s.outOffset = 0;
    runner_.changeSocket(s.fd, zl::ThinRunner::READ);
  } else {
    runner_.changeSocket(s.fd, zl::ThinRunner::READ | zl::ThinRunner::WRITE);
  }
  return true;
}

// Deletes the TcpSession, so a caller's reference to it is dead afterwards. An unknown descriptor
// is ignored.
void DnsListener::closeSession(int fd, const char* why) {
  auto it = sessions_.find(fd);
  if (it == sessions_.end()) return;
  runner_.removeSocket(fd);
  close(fd);
  // The session's waiting queries go too: the descriptor number may soon belong to another
  // connection, which would then get their replies. The tcp test is needed because UDP contexts
  // carry a descriptor as well.
  for (auto c = clients_.begin(); c != clients_.end();) {
    if (c->second.tcp && c->second.fd == fd) {
      cout << c->first.prefix() << "discard\n";
      c = clients_.erase(c);
    } else {
      ++c;
    }
  }
  delete it->second;
  sessions_.erase(it);
  cout << why << fd << "\n";
}

void DnsListener::sweep() {
  uint32_t now = zl::getJiffies();
  // Collected first, because closeSession erases from sessions_ and would invalidate the
  // iteration. The signed difference survives the tick counter's wrap: deadline 0x10 with now
  // 0xfffffff0 gives +32, so that session is not yet idle.
  vector<int> idle;
  for (auto& e : sessions_)
    if (int32_t(e.second->deadline - now) < 0) idle.push_back(e.first);
  for (int fd : idle) closeSession(fd, "tcp session timeout ");
}

// --- replies ---

void DnsListener::sendReply(DnsMessage& msg, const ClientKey& key) {
  // Stamped for each client, so one message can answer several that asked the same question under
  // different ids.
  msg.setId(key.id);
  if (packetStream) {
    if (ostream* ps = packetStream()) {
      *ps << "--- sending reply to " << key.peerText() << ":\n";
      dumpMessage(*ps, msg);
      *ps << endl;
    }
  }
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    cout << key.prefix() << "no request for reply\n";
    return;
  }
  const ReplyContext& ctx = it->second;
  unsigned len = 0;
  if (ctx.tcp) {
    auto sit = sessions_.find(ctx.fd);
    if (sit != sessions_.end()) {
      TcpSession& s = *sit->second;
      // Two bytes for the length prefix plus up to 65534 of message; composing at offset 2 lets
      // both go into the stream in one piece.
      tcpOut_.resize(65536);
      len = composeFor(msg, ctx, tcpOut_.data() + 2, 65534);
      tcpOut_[0] = uint8_t(len >> 8);
      tcpOut_[1] = uint8_t(len);
      // When earlier bytes are still queued, WRITE has already been requested and onTcp will send
      // these after them, in order.
      bool wasIdle = s.out.empty();
      s.out.insert(s.out.end(), tcpOut_.data(), tcpOut_.data() + len + 2);
      if (wasIdle) flushTcp(s);
    }
  } else if (!buffer_.empty()) {
    len = composeFor(msg, ctx, buffer_.data(), udpReplyLimit(ctx));
    // A reply too large for the batch area is sent at once. Otherwise a full slot table or too
    // little room left flushes first, which resets heldBytes_ so that this reply starts at offset
    // 0.
    if (holdReplies_ && len <= kBatchBytes) {
      if (heldCount_ == held_.size() || heldBytes_ + len > kBatchBytes) flushReplies();
      HeldReply& h = held_[heldCount_++];
      // Copied, not referenced, because the clients_ entry is erased below, before the batch is
      // sent.
      h.ctx = ctx;
      h.offset = heldBytes_;
      h.len = len;
      memcpy(heldData_.data() + heldBytes_, buffer_.data(), len);
      heldBytes_ += len;
    } else {
      sendUdp(ctx, buffer_.data(), len);
    }
  }
  LogLine(cout).keyPrefix(key).add("reply answs:").dec(unsigned(msg.answer.size())).add(" auth:")
      .dec(unsigned(msg.authority.size())).add(" add:").dec(unsigned(msg.additional.size())).add(" len:").dec(len)
      .add("\n");
  clients_.erase(it);
}

unsigned DnsListener::composeFor(const DnsMessage& msg, const ReplyContext& ctx, unsigned char* buf,
                                 unsigned limit) const {
  // An OPT record belongs to one hop: one that came with an upstream's
  // message is not passed on.
  if (carriesOpt(msg)) {
    // Works on a copy, as the caller's message may be needed again. Erasing from the back keeps
    // the indexes still to be visited valid, and the second call finds no OPT, so it goes no
    // deeper.
    DnsMessage own = msg;
    for (vector<DnsRecord>* sec : {&own.answer, &own.authority, &own.additional})
      for (size_t i = sec->size(); i-- > 0;)
        if ((*sec)[i].type == DnsType::OPT) sec->erase(sec->begin() + i);
    return composeFor(own, ctx, buf, limit);
  }
  if (!ctx.edns) return composeMessage(msg, buf, limit);
  // The size offered in our own OPT is what this side accepts, not what the client does, and it
  // never falls below kPlainUdp.
  unsigned offer = udpLimit_ > kPlainUdp ? udpLimit_ : kPlainUdp;
  return composeWithOpt(msg, buf, limit, uint16_t(offer));
}

// The client's announced size counts only with EDNS and only above kPlainUdp, then our own limit
// and the buffer cap it: a client announcing 8192 under a udpLimit_ of 4096 gets at most 4096.
unsigned DnsListener::udpReplyLimit(const ReplyContext& ctx) const {
  unsigned limit = ctx.edns && ctx.ednsSize > kPlainUdp ? ctx.ednsSize : kPlainUdp;
  if (limit > udpLimit_) limit = udpLimit_;
  if (limit > buffer_.size()) limit = unsigned(buffer_.size());
  return limit;
}

void DnsListener::sendUdp(const ReplyContext& ctx, const unsigned char* data, unsigned len) {
  iovec iov{const_cast<unsigned char*>(data), len};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr_storage*>(&ctx.peer);
  mh.msg_namelen = ctx.peerLen;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // The packet info received with the query is handed back unchanged; its local address becomes
  // the source of the reply, which matters on a host with several addresses.
  if (ctx.controlLen) {
    mh.msg_control = const_cast<unsigned char*>(ctx.control);
    mh.msg_controllen = ctx.controlLen;
  }
  ssize_t n = sendmsg(ctx.fd, &mh, 0);
  if (n < ssize_t(len)) cout << "udp reply: " << strerror(errno) << "\n";
}

// Runs of held replies for one socket go out with one sendmmsg each; a reply
// the socket refuses is reported and the ones after it still go.
void DnsListener::flushReplies() {
  unsigned count = heldCount_;
  heldCount_ = 0;
  heldBytes_ = 0;
  mmsghdr mm[kUdpBatch];
  iovec iov[kUdpBatch];
  unsigned i = 0;
  while (i < count) {
    int fd = held_[i].ctx.fd;
    unsigned n = 0;
    // A run ends where the socket changes, so the order of replies is kept: held replies for
    // sockets A, A, B, A take three rounds.
    while (i + n < count && n < kUdpBatch && held_[i + n].ctx.fd == fd) {
      HeldReply& h = held_[i + n];
      iov[n].iov_base = heldData_.data() + h.offset;
      iov[n].iov_len = h.len;
      memset(&mm[n], 0, sizeof mm[n]);
      mm[n].msg_hdr.msg_name = &h.ctx.peer;
      mm[n].msg_hdr.msg_namelen = h.ctx.peerLen;
      mm[n].msg_hdr.msg_iov = &iov[n];
      mm[n].msg_hdr.msg_iovlen = 1;
      if (h.ctx.controlLen) {
        mm[n].msg_hdr.msg_control = h.ctx.control;
        mm[n].msg_hdr.msg_controllen = h.ctx.controlLen;
      }
      ++n;
    }
    unsigned sent = 0;
    while (sent < n) {
      // sendmmsg reports an error only when the first message of the call fails. If the second of
      // three is refused, the call returns 1, the next one fails at index 1, that message is
      // skipped and the third still goes out.
      int r = sendmmsg(fd, mm + sent, n - sent, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        cout << "udp reply: " << strerror(errno) << "\n";
        ++sent;  // skip the refused one
      } else {
        sent += unsigned(r);
      }
    }
    i += n;
  }
}

// Forgets a waiting query without answering it; for a TCP client the connection itself stays open.
void DnsListener::discardClient(const ClientKey& key) {
  LogLine(cout).keyPrefix(key).add("discard\n");
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    cout << "not found\n";
    return;
  }
  clients_.erase(it);
}
