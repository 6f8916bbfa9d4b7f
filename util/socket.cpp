// Socket, MsgHdr and OnBeforeSleep on the runner.
#include "util/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "core/iostream.h"
#include "core/vector.h"
#include "platform/qmsg/runner.h"
#include "platform/qmsg/util.h"

namespace {

// Callbacks let go of while they may be running (a socket cleared from its
// own callback): they are freed on the loop's next pass, before it sleeps.
vector<Socket::Callback>* gDeadCbs = nullptr;

// Takes over a callback instead of destroying it, because its captures may still be in use further
// up the stack. The vector and its hook are set up once, on first use.
void buryCb(Socket::Callback&& cb) {
  if (!cb) return;
  if (!gDeadCbs) {
    gDeadCbs = new vector<Socket::Callback>;
    zl::getRunner()->addBeforeSleep([] {
      // The callbacks move to a local first and die at the end of the lambda. Destroying one may
      // destroy a Socket it holds and so bury more, which then goes into the already emptied
      // vector instead of one being walked.
      vector<Socket::Callback> dead;
      for (Socket::Callback& c : *gDeadCbs) dead.push_back(static_cast<Socket::Callback&&>(c));
      gDeadCbs->clear();
    });
  }
  gDeadCbs->push_back(static_cast<Socket::Callback&&>(cb));
}

// Monotonic, so setting the system clock cannot trip or stretch the timeout in forceSend.
uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool isIp4(const Prfx& p) { return p.afi() == AFI_IP; }

}  // namespace

Socket::Socket(unsigned flags, Callback cb) : flags_(flags), cb_(static_cast<Callback&&>(cb)) { hasCb_ = bool(cb_); }

Socket::Socket(int fd) : fd_(fd) { install(); }

Socket::Socket(Socket&& o) { swap(*this, o); }

// Closes this socket's own descriptor and runs its close callback first; the swap then leaves the
// other socket in the cleared state.
Socket& Socket::operator=(Socket&& o) {
  if (this != &o) {
    clear();
    swap(*this, o);
  }
  return *this;
}

void Socket::dropCb() {
  buryCb(static_cast<Callback&&>(cb_));
  cb_ = Callback();
  hasCb_ = false;
}

// Replaces the descriptor but keeps flags and callback, so the new one is installed with them; -1
// just closes. The runner must let go before close, because the kernel may hand the same number
// out again.
void Socket::setFd(int fd) {
  if (fd == fd_) return;
  if (fd_ >= 0) {
    uninstall();
    ::close(fd_);
    fd_ = -1;
    // Moved out before the call, so it runs once for this descriptor and may itself set a new
    // close callback.
    CloseCb cc = static_cast<CloseCb&&>(closeCb_);
    closeCb_ = CloseCb();
    if (cc) cc();
  }
  fd_ = fd;
  install();
}

// The callback moves into the runner, leaving cb_ empty while installed; hasCb_ is what remembers
// that there is one.
void Socket::install() {
  if (installed_ || !hasCb_ || fd_ < 0) return;
  zl::getRunner()->addSocket(fd_, flags_, static_cast<Callback&&>(cb_));
  cb_ = Callback();
  installed_ = true;
}

void Socket::uninstall() {
  if (!installed_) return;
  // The callback has to come back into cb_ here, as a later install passes cb_ to the runner
  // again.
  zl::getRunner()->removeSocket(fd_, &cb_);
  installed_ = false;
}

void Socket::setFlags(unsigned flags) {
  if (flags == flags_) return;
  flags_ = flags;
  if (installed_) zl::getRunner()->changeSocket(fd_, flags_);
}

// The order matters: uninstall brings the old callback back into cb_, dropCb buries it, and then
// the new one can take its place. This lets a callback replace itself while it runs.
void Socket::init(unsigned flags, Callback cb) {
  uninstall();
  flags_ = flags;
  dropCb();
  cb_ = static_cast<Callback&&>(cb);
  hasCb_ = bool(cb_);
  install();
}

void Socket::setCb(Callback cb) { init(flags_, static_cast<Callback&&>(cb)); }

void Socket::setCloseCb(CloseCb cb) { closeCb_ = static_cast<CloseCb&&>(cb); }

void Socket::addCloseCb(CloseCb cb) {
  if (!closeCb_) {
    closeCb_ = static_cast<CloseCb&&>(cb);
    return;
  }
  CloseCb first = static_cast<CloseCb&&>(closeCb_);
  // Holds both by value, so chains grow by nesting and run in the order they were added.
  closeCb_ = [first, cb]() {
    first();
    cb();
  };
}

// Unlike setFd(-1), this also drops flags and callback, and it runs the close callback even
// without an open descriptor. That call comes last, when the socket is already reset, and no
// member is touched after it.
void Socket::clear() {
  uninstall();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  flags_ = 0;
  dropCb();
  CloseCb cc = static_cast<CloseCb&&>(closeCb_);
  closeCb_ = CloseCb();
  if (cc) cc();
}

// Hands the descriptor to the caller without closing it. With a close callback set, it is closed
// instead, the callback runs and the result is -1. Otherwise flags and callback stay for a later
// setFd.
int Socket::removeFd() {
  if (fd_ < 0) return -1;
  if (closeCb_) {
    clear();
    return -1;
  }
  uninstall();
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Exchanges the descriptors alone; flags and callbacks stay with their sockets.
void Socket::swapFd(Socket* other) {
  if (!other || other == this) return;
  bool mine = installed_, theirs = other->installed_;
  uninstall();
  other->uninstall();
  int fd = fd_;
  fd_ = other->fd_;
  other->fd_ = fd;
  if (mine) install();
  if (theirs) other->install();
}

void swap(Socket& a, Socket& b) {
  if (&a == &b) return;
  // The runner keys its entries by descriptor: take both out, exchange, and
  // put back what was installed.
  bool ai = a.installed_, bi = b.installed_;
  a.uninstall();
  b.uninstall();
  Socket::Callback cb = static_cast<Socket::Callback&&>(a.cb_);
  a.cb_ = static_cast<Socket::Callback&&>(b.cb_);
  b.cb_ = static_cast<Socket::Callback&&>(cb);
  Socket::CloseCb cc = static_cast<Socket::CloseCb&&>(a.closeCb_);
  a.closeCb_ = static_cast<Socket::CloseCb&&>(b.closeCb_);
  b.closeCb_ = static_cast<Socket::CloseCb&&>(cc);
  int fd = a.fd_;
  a.fd_ = b.fd_;
  b.fd_ = fd;
  unsigned fl = a.flags_;
  a.flags_ = b.flags_;
  b.flags_ = fl;
  bool h = a.hasCb_;
  a.hasCb_ = b.hasCb_;
  b.hasCb_ = h;
  // The flags are crossed on purpose: what b had installed now belongs to a. Both installs wait
  // until the fields have been exchanged, since install reads the descriptor, flags and callback.
  if (bi) a.install();
  if (ai) b.install();
}

// The zeroed address is the wildcard, so this binds the port on all local addresses of the family.
bool Socket::bindPort(afi_t afi, unsigned port) {
  if (fd_ < 0) return false;
  if (afi == AFI_IP) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (afi == AFI_IP6) {
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  return false;
}

// Sends everything or closes the socket; failure shows through the close callback, as there is no
// return value. After two incomplete tries it enlarges the send buffer, then retries until a full
// second passes without a byte accepted. The socket has to be non-blocking for that limit to work,
// because send is not given MSG_DONTWAIT.
void Socket::forceSend(const void* data, unsigned len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  unsigned left = len;
  unsigned attempts = 0;
  bool raised = false;
  uint64_t lastProgress = 0;
  for (;;) {
    if (fd_ < 0 || left == 0) return;
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      left -= unsigned(n);
      if (left == 0) return;
      if (n > 0) lastProgress = nowMs();
    } else if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
      setFd(-1);
      return;
    }
    if (!raised) {
      if (++attempts < 2) continue;
      // Make room for all of it at once, so the rest waits in the kernel.
      int queued = 0;
      if (ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
      // With 3000 bytes queued and 2000 left this asks for 5128. Linux caps the request at a
      // system limit, so the rest may still not fit and the timed loop below stays necessary.
      unsigned want = unsigned(queued) + left + 128;
      if (want < 4096) want = 4096;
      int size = want > 0x7fffffffu ? 0x7fffffff : int(want);
      if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        setFd(-1);
        return;
      }
      raised = true;
      lastProgress = nowMs();
      continue;
    }
    // A peer that takes nothing for a second would hold the whole loop.
    if (nowMs() - lastProgress >= 1000) {
      setFd(-1);
      return;
    }
    usleep(10);
  }
}

SocketAccepted Socket::accept(vrf_t vrf) {
  SocketAccepted r;
  if (fd_ < 0) return r;
  unsigned char addr[128];
  socklen_t alen = sizeof addr;
  int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(addr), &alen);
  if (fd < 0) return r;
  unsigned port = 0;
  r.id.rmt = prefixSockaddr(reinterpret_cast<sockaddr*>(addr), vrf, &port);
  r.id.rport = uint16_t(port);
  // accept has overwritten alen with the peer address's length, so the full size is set again.
  alen = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(addr), &alen) != 0) {
    perror("getsockname");
    r.id.lcl = Prfx::ip4(0, 32, unsigned(vrf));
    r.id.lport = 0;
  } else {
    r.id.lcl = prefixSockaddr(reinterpret_cast<sockaddr*>(addr), vrf, &port);
    r.id.lport = uint16_t(port);
  }
  r.sk.setFd(fd);
  return r;
}

// The key applies to the whole peer prefix, so a /24 covers its 256 addresses. An empty key gives
// length 0, which makes Linux remove the key for that prefix.
bool Socket::tcpSetKey(const Prfx& peer, string_view key) {
  if (fd_ < 0) return false;
  if (key.size() > TCP_MD5SIG_MAXKEYLEN) {
    // Linux signs with at most 80 bytes; a session must never go unsigned
    // in its place.
    errno = EINVAL;
    perror("setsockopt TCP_MD5SIG");
    return false;
  }
  tcp_md5sig sig;
  memset(&sig, 0, sizeof sig);
  prefixConnectSockaddr(peer, 0, reinterpret_cast<sockaddr*>(&sig.tcpm_addr), sizeof sig.tcpm_addr);
  sig.tcpm_flags = TCP_MD5SIG_FLAG_PREFIX;
  sig.tcpm_prefixlen = (unsigned char)peer.len();
  sig.tcpm_keylen = (unsigned short)key.size();
  if (!key.empty()) memcpy(sig.tcpm_key, key.data(), key.size());
  if (setsockopt(fd_, IPPROTO_TCP, TCP_MD5SIG_EXT, &sig, sizeof sig) != 0) {
    perror("setsockopt TCP_MD5SIG");
    return false;
  }
  return true;
}

ostream& operator<<(ostream& os, const Socket& s) {
  os << "Socket{ " << s.fd_ << " ";
  if (s.flags_ & Socket::READ) os << "i";
  if (s.flags_ & Socket::WRITE) os << "o";
  // Tests hasCb_ because cb_ is empty while the callback sits in the runner.
  if (s.hasCb_) os << "c";
  if (s.closeCb_) os << "d";
  if (s.installed_) os << "a";
  return os << " }";
}

ostream& operator<<(ostream& os, const Socket* s) {
  if (!s) return os << "(null)";
  return os << *s;
}

// Gives a non-blocking TCP socket in the address's VRF, or -1. An address that is not IPv4 is
// treated as IPv6. Failing to set reuse or non-blocking mode is fatal; the later options just log.
int connSocket(const Prfx& where) {
  unsigned v = where.vrf();
  if (v > 1023) {
    cerr << "unknown vrf" << endl;
    return -1;
  }
  bool v4 = isIp4(where);
  int fd = vrf::socket(int(v), v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  int one = 1;
  const char* what = nullptr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    what = "reuseaddr";
  else if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    what = "reuseport";
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    what = "nonblock";
  if (what) {
    // Printed before close, which could change errno.
    perror(what);
    ::close(fd);
    return -1;
  }
  // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can be bound to the same port beside
  // it.
  if (!v4 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) perror("setsockopt IPV6_V6ONLY");
  int tos = 192;
  int r = v4 ? setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos)
             : setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  if (r != 0) perror("setsockopt IP_TOS/IPV6_TCLASS");
  return fd;
}

// Zero leaves either setting alone. With minTtl 254 the kernel drops packets arriving with a TTL
// of 253 or less. Failures are logged, not returned.
void setConnTtl(int fd, const Prfx& p, unsigned ttl, unsigned minTtl) {
  bool v4 = isIp4(p);
  if (ttl) {
    int v = int(ttl);
    if (v4 ? setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v) : setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v))
      perror(v4 ? "setsockopt IP_TTL" : "setsockopt IPV6_UNICAST_HOPS");
  }
  if (minTtl) {
    int v = int(minTtl);
    if (v4 ? setsockopt(fd, IPPROTO_IP, IP_MINTTL, &v, sizeof v) : setsockopt(fd, IPPROTO_IPV6, IPV6_MINHOPCOUNT, &v, sizeof v))
      perror(v4 ? "setsockopt IP_MINTTL" : "setsockopt IPV6_MINHOPCOUNT");
  }
}

// --- MsgHdr ---------------------------------------------------------------------

MsgHdr::MsgHdr() {
  memset(&hdr, 0, sizeof hdr);
  memset(control_, 0, sizeof control_);
  memset(addr_, 0, sizeof addr_);
  hdr.msg_control = control_;
  hdr.msg_controllen = 0;
}

// The lengths are set anew on each call because the kernel overwrites them with what it delivered.
// On failure from stays as it was and the control length becomes 0, so findPktinfo finds nothing
// stale.
ssize_t MsgHdr::recvmsg(int fd, Prfx& from, unsigned char* buf, unsigned len, vrf_t vrf) {
  iov_[0].iov_base = buf;
  iov_[0].iov_len = len;
  hdr.msg_iov = iov_;
  hdr.msg_iovlen = 1;
  hdr.msg_name = addr_;
  hdr.msg_namelen = sizeof addr_;
  hdr.msg_control = control_;
  hdr.msg_controllen = sizeof control_;
  ssize_t n = ::recvmsg(fd, &hdr, 0);
  if (n >= 0) from = prefixSockaddr(reinterpret_cast<sockaddr*>(addr_), vrf);
  else hdr.msg_controllen = 0;
  return n;
}

// Meant for after recvmsg: gives the packet's destination as a host prefix and the interface it
// came in on. The first match wins; without one both outputs stay unchanged.
bool MsgHdr::findPktinfo(Prfx& dst, int& ifindex) {
  if (hdr.msg_controllen < sizeof(cmsghdr)) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      IPAddr6 a;
      memcpy(a.b, &pi.ipi6_addr, 16);
      dst = Prfx::ip6(a, 128);
      ifindex = int(pi.ipi6_ifindex);
      return true;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      dst = Prfx::ip4(pi.ipi_addr.s_addr, 32);
      ifindex = pi.ipi_ifindex;
      return true;
    }
  }
  return false;
}

// Appends behind whatever msg_controllen already covers, and does nothing when the buffer has no
// room. CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux the
// 12-byte in_pktinfo gives 28 and 32.
void MsgHdr::addPktinfo(afi_t afi, int ifindex, const Prfx& src) {
  unsigned size = afi == AFI_IP ? sizeof(in_pktinfo) : sizeof(in6_pktinfo);
  unsigned at = unsigned(hdr.msg_controllen);
  if (at + CMSG_SPACE(size) > sizeof control_) return;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control_ + at);
  memset(c, 0, CMSG_SPACE(size));
  c->cmsg_len = CMSG_LEN(size);
  if (afi == AFI_IP) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    in_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    pi.ipi_ifindex = ifindex;
    // A source of the other family leaves the address zero, so the kernel picks one.
    if (src.afi() == AFI_IP) memcpy(&pi.ipi_spec_dst, src.addrBytes(), 4);
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
  } else {
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    in6_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    pi.ipi6_ifindex = unsigned(ifindex);
    if (src.afi() == AFI_IP6) memcpy(&pi.ipi6_addr, src.addrBytes(), 16);
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
  hdr.msg_controllen = at + CMSG_SPACE(size);
}

ssize_t MsgHdr::sendmsg(int fd, const Prfx& to, unsigned port, const unsigned char* d1, unsigned l1,
                        const unsigned char* d2, unsigned l2) {
  unsigned alen = prefixConnectSockaddr(to, port, reinterpret_cast<sockaddr*>(addr_), sizeof addr_);
  iov_[0].iov_base = const_cast<unsigned char*>(d1);
  iov_[0].iov_len = l1;
  iov_[1].iov_base = const_cast<unsigned char*>(d2);
  iov_[1].iov_len = l2;
  hdr.msg_iov = iov_;
  // A null d2 sends d1 alone; otherwise both go out as one message without being copied together.
  hdr.msg_iovlen = d2 ? 2 : 1;
  hdr.msg_name = alen ? addr_ : nullptr;
  hdr.msg_namelen = alen;
  hdr.msg_control = hdr.msg_controllen ? control_ : nullptr;
  ssize_t n = ::sendmsg(fd, &hdr, MSG_NOSIGNAL);
  // Points back at the buffer, since findPktinfo reaches it through hdr.
  hdr.msg_control = control_;
  return n;
}

// --- OnBeforeSleep ------------------------------------------------------------------

namespace {

vector<OnBeforeSleep*>* gHooks = nullptr;
bool gHookPass = false;

// Repeats the whole pass until no hook returns true, since one hook's work may give another
// something to do. A hook therefore has to return false once it is idle, or the loop never gets to
// sleep.
void runHooks() {
  gHookPass = true;
  bool again = true;
  while (again) {
    again = false;
    // Goes by index and reads the size each time, because a hook may create further hooks and make
    // the vector reallocate.
    for (unsigned i = 0; i < gHooks->size(); ++i) {
      OnBeforeSleep* h = (*gHooks)[i];
      if (h && h->fn && h->fn()) again = true;
    }
  }
  gHookPass = false;
  // Hooks that went away during the pass left a gap.
  for (unsigned i = 0; i < gHooks->size();) {
    if (!(*gHooks)[i])
      gHooks->erase(gHooks->begin() + i);
    else
      ++i;
  }
}

}  // namespace

OnBeforeSleep::OnBeforeSleep(function<bool()> f) : fn(static_cast<function<bool()>&&>(f)) {
  if (!gHooks) {
    gHooks = new vector<OnBeforeSleep*>;
    zl::getRunner()->addBeforeSleep(runHooks);
  }
  // The list keeps this address, so the object must stay where it is until its destructor takes it
  // out.
  gHooks->push_back(this);
}

OnBeforeSleep::~OnBeforeSleep() {
  for (unsigned i = 0; i < gHooks->size(); ++i) {
    if ((*gHooks)[i] != this) continue;
    // During a pass the slot is just nulled, because erasing would shift the later hooks and make
    // the loop skip one; runHooks closes the gap afterwards.
    if (gHookPass)
      (*gHooks)[i] = nullptr;
    else
      gHooks->erase(gHooks->begin() + i);
    return;
  }
}
