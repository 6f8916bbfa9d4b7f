// The rtnetlink socket: requests, dumps and the decoding of link and address
// records.
#include "platform/netstub/rtnl.h"

#include <errno.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/gen_stats.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netstub {

namespace {

// Turns kernel routing messages into plain structs along two paths that share the decoders. On a
// socket opened without events, a public call fills a zeroed family header, send() or dump() wraps
// it in a netlink header, and request() waits for the replies carrying its sequence number. On a
// socket opened with events, readEvents() drains the queue and passes decoded records to the
// caller's callbacks. open() must succeed before either path, since it creates the socket and
// sizes the buffer that both read into.
const unsigned BUF_SIZE = 256 * 1024;
// The event socket's receive buffer: a burst of a few thousand link events
// fits; beyond it the kernel reports ENOBUFS and the state is read again.
const int EVENT_RCVBUF = 16 * 1024 * 1024;

// Call only after attrOk() accepted a: a zero rta_len would never advance. Lengths are padded to
// 4, so an rta_len of 7 with 7 bytes left moves 8 and leaves -1, which attrOk() takes as the end.
const rtattr* nextAttr(const rtattr* a, int& left) {
  left -= RTA_ALIGN(a->rta_len);
  return reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(a) + RTA_ALIGN(a->rta_len));
}

// The casts keep the comparisons signed, so a negative left fails instead of turning into a huge
// unsigned value. The size test comes first because rta_len may be read only when a whole header
// fits.
bool attrOk(const rtattr* a, int left) { return left >= int(sizeof(rtattr)) && a->rta_len >= sizeof(rtattr) && int(a->rta_len) <= left; }

// A payload shorter than 4 bytes yields 0.
unsigned attrU32(const rtattr* a) {
  uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// Stops at the first NUL or at the payload's end, so text without a terminator is not read past
// its attribute.
string attrText(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  unsigned n = unsigned(RTA_PAYLOAD(a));
  unsigned len = 0;
  while (len < n && p[len]) ++len;
  return string(p, len);
}

void decodeLinkInfo(const rtattr* nest, LinkInfo& out) {
  int left = int(RTA_PAYLOAD(nest));
  for (const rtattr* a = static_cast<const rtattr*>(RTA_DATA(nest)); attrOk(a, left); a = nextAttr(a, left))
    if (a->rta_type == IFLA_INFO_KIND) out.kind = attrText(a);
}

}  // namespace

// p must be a message whose whole nlmsg_len lies in the buffer, as NLMSG_OK establishes in the
// read loops. out is reset first, so attributes the kernel leaves out keep their defaults.
bool decodeLink(const void* p, LinkInfo& out) {
  const nlmsghdr* nlh = static_cast<const nlmsghdr*>(p);
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const ifinfomsg* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nlh));
  out = LinkInfo();
  out.index = unsigned(ifi->ifi_index);
  out.flags = ifi->ifi_flags;
  out.type = ifi->ifi_type;
  // Bytes left for attributes: both headers take 16 bytes, so a message of 100 leaves 68.
  int left = int(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* a = IFLA_RTA(ifi); attrOk(a, left); a = nextAttr(a, left)) {
    switch (a->rta_type) {
      case IFLA_IFNAME:
        out.name = attrText(a);
        break;
      case IFLA_ADDRESS: {
        const unsigned char* b = static_cast<const unsigned char*>(RTA_DATA(a));
        out.mac = vector<unsigned char>(b, b + RTA_PAYLOAD(a));
        break;
      }
      case IFLA_MTU:
        out.mtu = attrU32(a);
        break;
      case IFLA_MASTER:
        out.master = attrU32(a);
        break;
      case IFLA_LINK:
        out.link = attrU32(a);
        break;
      case IFLA_LINKINFO:
        decodeLinkInfo(a, out);
        break;
      case IFLA_STATS64: {
        rtnl_link_stats64 s;
        // This break leaves only the switch: a shorter record is skipped, haveStats stays false
        // and the walk goes on.
        if (RTA_PAYLOAD(a) < sizeof s) break;
        memcpy(&s, RTA_DATA(a), sizeof s);
        out.haveStats = true;
        out.stats.rxBytes = s.rx_bytes;
        out.stats.txBytes = s.tx_bytes;
        out.stats.rxPackets = s.rx_packets;
        out.stats.txPackets = s.tx_packets;
        out.stats.rxErrors = s.rx_errors;
        out.stats.txErrors = s.tx_errors;
        out.stats.rxDropped = s.rx_dropped;
        out.stats.txDropped = s.tx_dropped;
        break;
      }
    }
  }
  // A link naming itself has no parent; 0 is the one value for none.
  if (out.link == out.index) out.link = 0;
  return out.index != 0 && !out.name.empty();
}

bool decodeAddr(const void* p, AddrInfo& out) {
  const nlmsghdr* nlh = static_cast<const nlmsghdr*>(p);
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const ifaddrmsg* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nlh));
  out = AddrInfo();
  out.family = ifa->ifa_family;
  out.index = ifa->ifa_index;
  out.prefixLen = ifa->ifa_prefixlen;
  out.flags = ifa->ifa_flags;
  out.scope = ifa->ifa_scope;
  // Address length in bytes by family; 0 marks a family that is refused.
  unsigned want = out.family == AF_INET ? 4 : out.family == AF_INET6 ? 16 : 0;
  if (!want) return false;
  bool haveLocal = false, haveAddr = false;
  unsigned char addr[16] = {0};
  int left = int(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr* a = IFA_RTA(ifa); attrOk(a, left); a = nextAttr(a, left)) {
    if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= want) {
      if (a->rta_type == IFA_LOCAL) {
        memcpy(out.addr, RTA_DATA(a), want);
        haveLocal = true;
      } else {
        // Kept aside because the attributes may come in either order; which address counts is
        // decided after the walk.
        memcpy(addr, RTA_DATA(a), want);
        haveAddr = true;
      }
    } else if (a->rta_type == IFA_FLAGS) {
      // The header's flags field has only 8 bits; this attribute carries all 32 and replaces it.
      out.flags = attrU32(a);
    }
  }
  // IPv4: the local address is the interface's own (IFA_ADDRESS is the peer
  // on point-to-point links).
  if (!haveLocal) {
    // Without IFA_LOCAL, as is usual for IPv6, IFA_ADDRESS is the interface's own address. With
    // neither there is nothing to report.
    if (!haveAddr) return false;
    memcpy(out.addr, addr, want);
  }
  return out.index != 0;
}

// Only the interface index is required: a class without kind or statistics is accepted with an
// empty kind and zero counters.
bool decodeClass(const void* p, TcClass& out) {
  const nlmsghdr* nlh = static_cast<const nlmsghdr*>(p);
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg))) return false;
  const tcmsg* tc = static_cast<const tcmsg*>(NLMSG_DATA(nlh));
  out = TcClass();
  out.index = unsigned(tc->tcm_ifindex);
  out.handle = tc->tcm_handle;
  int left = int(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(tcmsg)));
  const rtattr* first = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(tc) + NLMSG_ALIGN(sizeof(tcmsg)));
  for (const rtattr* a = first; attrOk(a, left); a = nextAttr(a, left)) {
    if (a->rta_type == TCA_KIND) {
      out.kind = attrText(a);
    } else if (a->rta_type == TCA_STATS2) {
      // TCA_STATS2 is a nest with its own length, so the inner walk counts down separately from
      // left.
      int in = int(RTA_PAYLOAD(a));
      for (const rtattr* s = static_cast<const rtattr*>(RTA_DATA(a)); attrOk(s, in); s = nextAttr(s, in)) {
        if (s->rta_type != TCA_STATS_BASIC || RTA_PAYLOAD(s) < sizeof(gnet_stats_basic)) continue;
        gnet_stats_basic b;
        // Copied out because attributes are aligned to 4 bytes only, while the struct holds a
        // 64-bit counter.
        memcpy(&b, RTA_DATA(s), sizeof b);
        out.bytes = b.bytes;
        out.packets = b.packets;
      }
    }
  }
  return out.index != 0;
}

Rtnl::~Rtnl() {
  if (fd_ >= 0) close(fd_);
}

bool Rtnl::open(bool events) {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (events ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd_ < 0) return false;
  sockaddr_nl sa;
  memset(&sa, 0, sizeof sa);
  sa.nl_family = AF_NETLINK;
  if (events) sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_TC;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd_);
    // Back to -1 so that request() answers -EBADF and the destructor does not close the descriptor
    // again.
    fd_ = -1;
    return false;
  }
  int size = events ? EVENT_RCVBUF : 4 * 1024 * 1024;
  // Beyond rmem_max only with CAP_NET_ADMIN; the plain size is the fallback.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (!events) {
    // Bounds each recv(), not a whole dump: after 5 seconds of silence request() returns -EAGAIN
    // instead of hanging.
    timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int one = 1;
  setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  buf_.resize(BUF_SIZE);
  return true;
}

// Writes the sequence number into the caller's message despite the const, so req must point at
// writable memory. The pointer given to each leads into buf_ and holds only during that call; each
// must not start another request on this object, which would overwrite the messages still being
// walked.
int Rtnl::request(const void* req, unsigned len, bool dump, function<void(const void*)> each) {
  if (fd_ < 0) return -EBADF;
  nlmsghdr* h = static_cast<nlmsghdr*>(const_cast<void*>(req));
  unsigned seq = ++seq_;
  h->nlmsg_seq = seq;
  sockaddr_nl to;
  memset(&to, 0, sizeof to);
  to.nl_family = AF_NETLINK;
  if (sendto(fd_, req, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(len)) return -errno;
  for (;;) {
    ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    int left = int(n);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != seq) continue;  // an answer to an earlier, abandoned request
      if (m->nlmsg_type == NLMSG_DONE) return 0;
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EIO;
        int err = static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
        // Error 0 is an acknowledgement. It completes a single request, but a dump goes on until
        // NLMSG_DONE.
        if (err != 0 || !dump) return err;
        continue;
      }
      if (each) each(m);
      if (!dump) return 0;
    }
  }
}

// Body must be a plain fixed-size family header, as it is sent byte for byte. Zeroing the struct
// first keeps stray stack bytes out of any padding.
template <class Body>
int Rtnl::send(uint16_t type, uint16_t flags, const Body& body, function<void(const void*)> each) {
  struct {
    nlmsghdr h;
    Body b;
  } req;
  memset(&req, 0, sizeof req);
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = flags;
  req.b = body;
  // NLM_F_DUMP is two bits, 0x300, and one of them alone has other meanings, so both must be set.
  return request(&req, sizeof req, (flags & NLM_F_DUMP) == NLM_F_DUMP, std::move(each));
}

// True only when the dump ran to its end; on false, each may already have received part of the
// records.
template <class Body>
bool Rtnl::dump(uint16_t type, const Body& body, uint16_t replyType, function<void(const void*)> each) {
  return send(type, NLM_F_REQUEST | NLM_F_DUMP, body, [&](const void* m) {
           if (static_cast<const nlmsghdr*>(m)->nlmsg_type == replyType) each(m);
         }) == 0;
}

bool Rtnl::dumpLinks(vector<LinkInfo>& out) {
  ifinfomsg i;
  memset(&i, 0, sizeof i);
  i.ifi_family = AF_UNSPEC;
  out.clear();
  return dump(RTM_GETLINK, i, RTM_NEWLINK, [&out](const void* m) {
    LinkInfo l;
    if (decodeLink(m, l)) out.push_back(l);
  });
}

bool Rtnl::dumpAddrs(int family, vector<AddrInfo>& out) {
  ifaddrmsg a;
  memset(&a, 0, sizeof a);
  a.ifa_family = uint8_t(family);
  out.clear();
  return dump(RTM_GETADDR, a, RTM_NEWADDR, [&out, family](const void* m) {
    AddrInfo info;
    // The family is compared again, so a reply of another family is never stored.
    if (decodeAddr(m, info) && info.family == family) out.push_back(info);
  });
}

// Does not clear out, unlike the other dumps, so classes of several interfaces can be gathered in
// one vector.
bool Rtnl::dumpClasses(unsigned index, vector<TcClass>& out) {
  tcmsg t;
  memset(&t, 0, sizeof t);
  t.tcm_family = AF_UNSPEC;
  t.tcm_ifindex = int(index);
  return dump(RTM_GETTCLASS, t, RTM_NEWTCLASS, [&out](const void* m) {
    TcClass c;
    if (decodeClass(m, c)) out.push_back(c);
  });
}

// No acknowledgement is asked for: the one answer is either the link record or an error, and both
// end request().
bool Rtnl::getLink(unsigned index, LinkInfo& out) {
  ifinfomsg i;
  memset(&i, 0, sizeof i);
  i.ifi_family = AF_UNSPEC;
  i.ifi_index = int(index);
  bool found = false;
  int r = send(RTM_GETLINK, NLM_F_REQUEST, i, [&](const void* m) {
    if (static_cast<const nlmsghdr*>(m)->nlmsg_type == RTM_NEWLINK) found = decodeLink(m, out);
  });
  return r == 0 && found;
}

int Rtnl::setLinkUp(unsigned index, bool up) {
  ifinfomsg i;
  memset(&i, 0, sizeof i);
  i.ifi_family = AF_UNSPEC;
  i.ifi_index = int(index);
  // The change mask limits the request to IFF_UP; the link's other flags stay as they are.
  i.ifi_change = IFF_UP;
  i.ifi_flags = up ? IFF_UP : 0;
  // Without NLM_F_ACK a success would bring no answer, and request() would wait until its timeout.
  return send(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, i, function<void(const void*)>());
}

// Callbacks run while the queue is being drained, so some may have been called before an overflow
// or error is returned. The records they get live only for the call.
Rtnl::ReadResult Rtnl::readEvents(const Events& ev) {
  for (;;) {
    ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return READ_OK;
      if (errno == ENOBUFS) return READ_OVERFLOW;
      return READ_ERROR;
    }
    int left = int(n);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      switch (m->nlmsg_type) {
        case RTM_NEWLINK: {
          // Per-family link records (IPv6 protocol state) carry no device
          // change of their own.
          if (m->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            const ifinfomsg* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
            if (ifi->ifi_family != AF_UNSPEC) break;
          }
          LinkInfo l;
          if (decodeLink(m, l) && ev.newLink) ev.newLink(l);
          break;
        }
        case RTM_DELLINK: {
          if (m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
          const ifinfomsg* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
          // A port leaving a bridge also sends RTM_DELLINK, with family AF_BRIDGE; without this
          // test it would be reported as a removed interface.
          if (ifi->ifi_family != AF_UNSPEC) break;
          if (ev.delLink && ifi->ifi_index > 0) ev.delLink(unsigned(ifi->ifi_index));
          break;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
          AddrInfo a;
          if (decodeAddr(m, a) && ev.addr) ev.addr(a, m->nlmsg_type == RTM_DELADDR);
          break;
        }
        case RTM_NEWTCLASS: {
          TcClass c;
          // A class that cannot be decoded is still reported, as nullptr, so the caller learns
          // that something changed.
          if (ev.tc) ev.tc(decodeClass(m, c) ? &c : nullptr);
          break;
        }
        case RTM_DELTCLASS:
        case RTM_NEWQDISC:
        case RTM_DELQDISC:
          if (ev.tc) ev.tc(nullptr);
          break;
      }
    }
  }
}

}  // namespace netstub
