// Packet log from the kernel's NFLOG (nfnetlink_log): the stand-in binds one
// log group and turns every logged packet into a packet-log record:
//   16 in ifindex, 20 out ifindex, 24 priority 0, 28 prefix (31 chars + NUL),
//   60 link kind (1 IPv4, 2 IPv6, 0 Ethernet when only the hardware header
//   tells the type), 61 source MAC, 68/72 bridge ports (physical in/out
//   devices, -1 none), 76 packet mark (low 12 bits of the mark, in bits
//   12..23), 80 connection-state bits, 84 NAT flag and 88..159 the addresses
//   and ports before and after NAT (IPv4 connections), 160 connection mark,
//   164 the packet (at most 4096 - 164 bytes of it).
// Connection data needs the group's conntrack flag, which older kernels lack;
// then the state, NAT and connection-mark fields stay 0.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kstub/feeder.h"
#include "platform/kstub/kchan.h"
#include "platform/qmsg/format.h"

namespace kstub {
namespace {

constexpr unsigned HDR = 164;
// The same limit goes to the kernel as the copy range and clamps each record in translate, so a
// record can't exceed PACKET_LOG_MAX.
constexpr unsigned MAX_CAPTURE = PACKET_LOG_MAX - HDR;

// Attribute walk over [p, p + len), bounded.
struct Attrs {
  // Indexed by attribute type, null where absent. The pointers lead into the parsed buffer, which
  // must outlive this object; of duplicate attributes the last one wins.
  const nlattr* at[32] = {};
  void parse(const unsigned char* p, size_t len) {
    while (len >= sizeof(nlattr)) {
      const nlattr* a = reinterpret_cast<const nlattr*>(p);
      // nla_len counts its own header. A smaller value could stall the walk and a larger one would
      // read past the end, so either stops it; attributes found before that stay usable.
      if (a->nla_len < sizeof(nlattr) || a->nla_len > len) return;
      // The mask removes the nested and byte-order flag bits, which would otherwise push the type
      // out of the table.
      unsigned type = a->nla_type & NLA_TYPE_MASK;
      if (type < 32) at[type] = a;
      // Attributes start on 4-byte boundaries: a length of 6 advances by 8. The last one may come
      // without its padding, so the walk ends here before len could wrap below zero.
      size_t step = NLA_ALIGN(a->nla_len);
      if (step >= len) return;
      p += step;
      len -= step;
    }
  }
  const unsigned char* data(unsigned t) const {
    return at[t] ? reinterpret_cast<const unsigned char*>(at[t]) + NLA_HDRLEN : nullptr;
  }
  // An absent attribute has length 0, so a length check also covers the null pointer from data().
  size_t len(unsigned t) const { return at[t] ? at[t]->nla_len - NLA_HDRLEN : 0; }
  // On a missing or short attribute v keeps its old value, which lets callers preset a default and
  // ignore the result.
  bool be32(unsigned t, unsigned& v) const {
    if (len(t) < 4) return false;
    uint32_t x;
    memcpy(&x, data(t), 4);
    v = ntohl(x);
    return true;
  }
  bool be16(unsigned t, unsigned& v) const {
    if (len(t) < 2) return false;
    uint16_t x;
    memcpy(&x, data(t), 2);
    v = ntohs(x);
    return true;
  }
};

void put32(unsigned char* r, unsigned at, unsigned v) { memcpy(r + at, &v, 4); }
// Ports go in network order whatever the host: 443 (0x01bb) is stored as 01 bb. put32 above writes
// host order instead.
void put16be(unsigned char* r, unsigned at, unsigned v) {
  r[at] = (unsigned char)(v >> 8);
  r[at + 1] = (unsigned char)v;
}

// The IPv4 addresses and ports of one conntrack tuple.
struct Tuple {
  bool ok = false;
  unsigned char src[4] = {}, dst[4] = {};
  unsigned sport = 0, dport = 0;
};

// A tuple nests two more attribute lists, one for addresses and one for ports. Without both IPv4
// addresses ok stays false, as for an IPv6 connection; missing ports only stay 0, since not every
// protocol has them.
Tuple readTuple(const unsigned char* p, size_t len) {
  Tuple t;
  Attrs a;
  a.parse(p, len);
  Attrs ip, proto;
  if (a.data(CTA_TUPLE_IP)) ip.parse(a.data(CTA_TUPLE_IP), a.len(CTA_TUPLE_IP));
  if (ip.len(CTA_IP_V4_SRC) < 4 || ip.len(CTA_IP_V4_DST) < 4) return t;
  memcpy(t.src, ip.data(CTA_IP_V4_SRC), 4);
  memcpy(t.dst, ip.data(CTA_IP_V4_DST), 4);
  if (a.data(CTA_TUPLE_PROTO)) {
    proto.parse(a.data(CTA_TUPLE_PROTO), a.len(CTA_TUPLE_PROTO));
    proto.be16(CTA_PROTO_SRC_PORT, t.sport);
    proto.be16(CTA_PROTO_DST_PORT, t.dport);
  }
  t.ok = true;
  return t;
}

// Connection-state bits from the packet's conntrack info.
unsigned stateBits(unsigned ctinfo) {
  // Conntrack numbers the reply direction as the original value plus 3, hence 0 and 3, and 1 and
  // 4, share a bit.
  switch (ctinfo) {
    case 0:  // established
    case 3:  // established, reply direction
      return 1u << 1;
    case 1:  // related
    case 4:
      return 1u << 2;
    case 2:  // new
      return 1u << 3;
    case 7:  // untracked
      return 1u << 8;
    default:
      return 0;
  }
}

// Relies on the record header being zeroed already: whatever the kernel left out is simply not
// written.
void fillConntrack(unsigned char* r, const Attrs& a) {
  unsigned ctinfo;
  unsigned state = 0;
  if (a.be32(NFULA_CT_INFO, ctinfo)) state = stateBits(ctinfo);
  if (a.data(NFULA_CT)) {
    Attrs ct;
    ct.parse(a.data(NFULA_CT), a.len(NFULA_CT));
    unsigned status = 0, mark = 0;
    ct.be32(CTA_STATUS, status);
    if (ct.be32(CTA_MARK, mark)) put32(r, 160, mark);
    if (status & (1u << 4)) state |= 1u << 6;  // source NAT
    if (status & (1u << 5)) state |= 1u << 7;  // destination NAT
    Tuple orig, reply;
    if (ct.data(CTA_TUPLE_ORIG)) orig = readTuple(ct.data(CTA_TUPLE_ORIG), ct.len(CTA_TUPLE_ORIG));
    if (ct.data(CTA_TUPLE_REPLY)) reply = readTuple(ct.data(CTA_TUPLE_REPLY), ct.len(CTA_TUPLE_REPLY));
    // Addresses are filled only when NAT took place and both tuples are IPv4. Otherwise the flag
    // at 84 stays 0, though the NAT bits in the state may still be set.
    if ((status & (3u << 4)) && orig.ok && reply.ok) {
      // Before NAT: the original tuple; after: the reply tuple reversed.
      r[84] = 1;
      // Example: client A port 40000 reaches server B port 443 through gateway G, which sends from
      // port 50000. The original tuple is A to B and the reply tuple B to G, so S1 is A, S2 is G,
      // and D1 and D2 are both B; the ports become 40000, 50000, 443 and 443.
      memcpy(r + 104, orig.src, 4);   // S1
      memcpy(r + 88, reply.dst, 4);   // S2
      memcpy(r + 136, orig.dst, 4);   // D1
      memcpy(r + 120, reply.src, 4);  // D2
      put16be(r, 152, orig.sport);
      put16be(r, 154, reply.dport);
      put16be(r, 156, orig.dport);
      put16be(r, 158, reply.sport);
    }
  }
  put32(r, 80, state);
}

class NflogFeeder : public Feeder {
 public:
  NflogFeeder(int fd, unsigned group) : Feeder(fd), group_(group) {}

  // Takes one netlink datagram per call without blocking. It may hold several logged packets, each
  // of which becomes its own entry in out.
  void read(vector<Datagram>& out) override {
    sockaddr_nl from;
    socklen_t flen = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(fd_, buf_, sizeof buf_, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      // Netlink reports an overrun as a receive error and the socket stays usable, so a warning is
      // enough and the next call reads on.
      if (errno == ENOBUFS)
        warn(s("nflog group %u: packets lost, the receive buffer overran", group_));
      else if (errno != EAGAIN && errno != EINTR)
        warn(s("nflog recv: %s", strerror(errno)));
      return;
    }
    if (from.nl_pid != 0) return;  // only the kernel logs packets
    size_t left = size_t(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf_); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // The message type has the subsystem in its high byte and the message number in its low
      // byte. Other messages are passed over without ending the walk.
      if (h->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) continue;
      const nfgenmsg* g = static_cast<const nfgenmsg*>(NLMSG_DATA(h));
      Attrs a;
      a.parse(reinterpret_cast<const unsigned char*>(g + 1), h->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)));
      Datagram d;
      if (translate(g->nfgen_family, a, d)) out.push_back(static_cast<Datagram&&>(d));
    }
  }

 private:
  // Builds one record in d. It returns false, with d untouched, only when neither the family nor
  // the hardware header nor the protocol number tells the link kind.
  static bool translate(unsigned family, const Attrs& a, Datagram& d) {
    const unsigned char* payload = a.data(NFULA_PAYLOAD);
    size_t plen = a.len(NFULA_PAYLOAD);
    const unsigned char* hw = a.data(NFULA_HWHEADER);
    size_t hwlen = a.len(NFULA_HWHEADER);
    unsigned hwproto = 0;
    // The packet header attribute begins with the protocol number in network order, so bytes 08 00
    // give 0x0800.
    if (a.len(NFULA_PACKET_HDR) >= 2) hwproto = unsigned(a.data(NFULA_PACKET_HDR)[0]) << 8 | a.data(NFULA_PACKET_HDR)[1];

    unsigned char kind;
    bool withHw = false;
    if (family == AF_INET) {
      kind = 1;
    } else if (family == AF_INET6) {
      kind = 2;
    } else if (hw && hwlen >= 14) {
      kind = 0;  // bridge, ARP and other families: the frame from its header on
      withHw = true;
    } else if (hwproto == 0x0800 || hwproto == 0x86dd) {
      kind = hwproto == 0x0800 ? 1 : 2;
    } else {
      return false;
    }

    // The hardware header counts towards the limit: 14 header bytes and 3930 payload bytes are cut
    // to 3932, leaving 3918 of payload.
    size_t cap = (withHw ? hwlen : 0) + plen;
    if (cap > MAX_CAPTURE) cap = MAX_CAPTURE;
    d.resize(HDR + cap);
    unsigned char* r = d.data();
    // Only the header needs clearing, because the copies at the end fill exactly cap bytes behind
    // it.
    memset(r, 0, HDR);
    put32(r, 0, unsigned(HDR + cap));
    unsigned v = 0;
    if (a.be32(NFULA_IFINDEX_INDEV, v)) put32(r, 16, v);
    v = 0;
    if (a.be32(NFULA_IFINDEX_OUTDEV, v)) put32(r, 20, v);
    if (const unsigned char* p = a.data(NFULA_PREFIX)) {
      size_t n = strnlen(reinterpret_cast<const char*>(p), a.len(NFULA_PREFIX));
      // The 32nd byte stays 0 from the memset and ends the string.
      if (n > 31) n = 31;
      memcpy(r + 28, p, n);
    }
    r[60] = kind;
    // For kind 0 the MAC is already part of the captured frame. Addresses that aren't 6 bytes long
    // are left out.
    if (kind != 0 && a.len(NFULA_HWADDR) >= sizeof(nfulnl_msg_packet_hw)) {
      nfulnl_msg_packet_hw mac;
      memcpy(&mac, a.data(NFULA_HWADDR), sizeof mac);
      if (ntohs(mac.hw_addrlen) == 6) memcpy(r + 61, mac.hw_addr, 6);
    }
    // The default is written explicitly, since the zeroed header would not read as "none".
    int port = -1;
    if (a.be32(NFULA_IFINDEX_PHYSINDEV, v)) port = int(v);
    memcpy(r + 68, &port, 4);
    port = -1;
    if (a.be32(NFULA_IFINDEX_PHYSOUTDEV, v)) port = int(v);
    memcpy(r + 72, &port, 4);
    // A mark of 0x12345 keeps 0x345 and is stored as 0x345000.
    if (a.be32(NFULA_MARK, v)) put32(r, 76, (v & 0xfff) << 12);
    fillConntrack(r, a);

    unsigned char* pkt = r + HDR;
    size_t room = cap;
    if (withHw) {
      size_t n = hwlen < room ? hwlen : room;
      memcpy(pkt, hw, n);
      pkt += n;
      room -= n;
    }
    // With no payload room is 0 here, which keeps a null payload pointer away from memcpy.
    if (room) memcpy(pkt, payload, plen < room ? plen : room);
    return true;
  }

  unsigned group_;
  alignas(nlmsghdr) unsigned char buf_[65536];
};

// Sends one configuration request for the group and waits (1 s at most) for
// the kernel's answer. 0 or the errno the kernel gave.
int configure(int fd, unsigned group, unsigned seq, unsigned attr, const void* val, unsigned vlen) {
  alignas(nlmsghdr) unsigned char msg[128];
  memset(msg, 0, sizeof msg);
  nlmsghdr* h = reinterpret_cast<nlmsghdr*>(msg);
  h->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
  // The ACK flag makes the kernel answer success too, as an error message with code 0; without it
  // the wait below would run into its time-out.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h->nlmsg_seq = seq;
  nfgenmsg* g = static_cast<nfgenmsg*>(NLMSG_DATA(h));
  g->nfgen_family = AF_UNSPEC;
  g->version = NFNETLINK_V0;
  g->res_id = htons(uint16_t(group));
  nlattr* a = reinterpret_cast<nlattr*>(msg + NLMSG_LENGTH(sizeof(nfgenmsg)));
  a->nla_type = uint16_t(attr);
  // The attribute length excludes padding but the message length includes it: a 1-byte command
  // gives nla_len 5 and a message of 20 + 8 = 28 bytes. val must fit the 104 bytes left in msg.
  a->nla_len = uint16_t(NLA_HDRLEN + vlen);
  memcpy(reinterpret_cast<unsigned char*>(a) + NLA_HDRLEN, val, vlen);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg)) + NLA_ALIGN(a->nla_len);
  sockaddr_nl k;
  // A zero port id addresses the kernel.
  memset(&k, 0, sizeof k);
  k.nl_family = AF_NETLINK;
  if (sendto(fd, msg, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&k), sizeof k) < 0) return errno;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return ETIMEDOUT;
    alignas(nlmsghdr) unsigned char ans[1024];
    ssize_t n = recv(fd, ans, sizeof ans, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errno;
    }
    size_t left = size_t(n);
    for (const nlmsghdr* r = reinterpret_cast<const nlmsghdr*>(ans); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
      // Each request has its own seq, so a late answer to an earlier one isn't taken for this one.
      // Packets already logged to the group are skipped here too.
      if (r->nlmsg_type != NLMSG_ERROR || r->nlmsg_seq != seq) continue;
      if (r->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
      const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(r));
      // The kernel sends a negative errno, or 0 for success.
      return -e->error;
    }
  }
}

}  // namespace

// Returns null after a warning when a required step fails, with the socket closed again. On
// success the feeder takes over the descriptor.
Feeder* makeNflogFeeder(unsigned group) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    warn(s("nflog socket: %s; the packet log gets no firewall packets", strerror(errno)));
    return nullptr;
  }
  sockaddr_nl sa;
  memset(&sa, 0, sizeof sa);
  sa.nl_family = AF_NETLINK;
  int rcv = 4 << 20;
  // The forced size may pass the system limit but needs privilege; otherwise the plain option asks
  // for the same 4 MiB and the kernel caps it.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    warn(s("nflog bind: %s", strerror(errno)));
    close(fd);
    return nullptr;
  }
  nfulnl_msg_config_cmd bindCmd = {NFULNL_CFG_CMD_BIND};
  // The bind must come first, as the kernel accepts the settings below only for a group that is
  // bound.
  int e = configure(fd, group, 1, NFULA_CFG_CMD, &bindCmd, sizeof bindCmd);
  if (e) {
    warn(s("nflog group %u: bind: %s", group, strerror(e)));
    close(fd);
    return nullptr;
  }
  nfulnl_msg_config_mode mode;
  memset(&mode, 0, sizeof mode);
  mode.copy_range = htonl(MAX_CAPTURE);
  mode.copy_mode = NFULNL_COPY_PACKET;
  // A queue threshold of one packet and the shortest time-out make the kernel hand packets over
  // without gathering them into batches. Both values go in network order.
  uint32_t one = htonl(1);
  if ((e = configure(fd, group, 2, NFULA_CFG_MODE, &mode, sizeof mode)) ||
      (e = configure(fd, group, 3, NFULA_CFG_QTHRESH, &one, sizeof one)) ||
      (e = configure(fd, group, 4, NFULA_CFG_TIMEOUT, &one, sizeof one))) {
    warn(s("nflog group %u: configure: %s", group, strerror(e)));
    close(fd);
    return nullptr;
  }
  // This request is optional: if the kernel refuses it the feeder still runs, just without
  // connection data.
  uint16_t flags = htons(NFULNL_CFG_F_CONNTRACK);
  if ((e = configure(fd, group, 5, NFULA_CFG_FLAGS, &flags, sizeof flags)))
    warn(s("nflog group %u: no connection data (%s)", group, strerror(e)));
  return new NflogFeeder(fd, group);
}

}  // namespace kstub
