// The receivers: CDP and LLDP frames from the packet receivers, the own
// datagram from packet hook 2 (IPv4) and each entry's IPv6 socket, each
// taken into the neighbour table.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/discovery/bytes.h"
#include "services/discovery/cdp.h"
#include "services/discovery/disc.h"
#include "services/discovery/lldp.h"
#include "services/discovery/own_frame.h"
#include "services/discovery/own_proto.h"

namespace {

bool zeroMac(const MacAddr& m) {
  for (unsigned char c : m.b)
    if (c) return false;
  return true;
}

string ipText(uint32_t a) { return IPAddr{a}.str(); }

string ip6Text(const IPAddr6& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.b, buf, sizeof buf);
  return string(buf);
}

}  // namespace

// Walks from the entry's own interface up through its masters, so port 5 under bridge 9 gives {5,
// 9}. The step count ends the walk should the masters form a loop.
vector<uint32_t> Discovery::ifPathOf(const IfaceEntry& e) const {
  vector<uint32_t> path;
  unsigned steps = 0;
  for (const NetDev* d = e.dev; d && steps <= ifm_.all().size(); d = ifm_.master(d), steps++) path.push_back(d->id);
  return path;
}

// The limit holds back only new records; a neighbour already in a full table goes on being
// refreshed.
bool Discovery::mayCreate(IfaceEntry& e) const { return id.haveBoard && e.neighbours.size() < table_.limit; }

// The common gate of the frame receivers. It gives null when mode 1 turns receiving off, when no
// entry has that kernel index, or when the entry has members or the protocol is off for it.
IfaceEntry* Discovery::receivingEntry(unsigned kindex, uint32_t bit) const {
  if (settings.mode == 1) return nullptr;
  for (IfaceEntry* e : entries_)
    if (e->dev->kindex == kindex) {
      if (!e->dev->members.empty() || !protocolOn(*e, bit)) return nullptr;
      return e;
    }
  return nullptr;
}

void Discovery::onCdp(const zl::PacketEvent& ev) {
  if (ev.vlan != 0xFFFF) return;
  IfaceEntry* e = receivingEntry(ev.portIndex ? ev.portIndex : unsigned(ev.ifindex), PROTO_CDP);
  if (!e) return;
  CdpNeighbour c;
  switch (cdpParse(ev.frame, ev.len, c)) {
    case CdpError::None: break;
    case CdpError::LengthMismatch: cout << prefix(*e) << "CDP: length mismatch" << endl; return;
    case CdpError::TooSmall: cout << prefix(*e) << "CDP: packet smaller than header" << endl; return;
    case CdpError::Ignored: return;
    case CdpError::IncompleteHeader: cout << prefix(*e) << "CDP: incomplete tag header" << endl; return;
    case CdpError::IncompleteData: cout << prefix(*e) << "CDP: incomplete tag data" << endl; return;
  }
  // A too short tag is only reported; what the parser read from the frame is still used.
  if (c.shortTag >= 0) cout << prefix(*e) << "CDP: too short tag: " << c.shortTag << endl;
  Neighbour* n = table_.lookup(*e, c.src, c.ipv4, IPAddr6{});
  if (!n) {
    if (!mayCreate(*e) || !(n = table_.create(*e, c.src, ifPathOf(*e)))) return;
  }
  uint32_t now = zl::getJiffies();
  n->lastSeen = now;
  // The TTL is in seconds and the clock runs at 100 ticks a second: a TTL of 180 puts the expiry
  // 18000 ticks ahead.
  n->expiry = now + uint32_t(c.ttl) * 100;
  n->data.setText(NeighbourData::IDENTITY, c.identity);
  n->data.setText(NeighbourData::VERSION, c.version);
  n->data.setText(NeighbourData::PLATFORM, c.platform);
  n->data.setText(NeighbourData::IF_NAME, c.portId);
  n->discoveredBy |= PROTO_CDP;
  // No IPv6 address is taken from CDP, so the record's present one is handed back in.
  table_.rekey(n, c.ipv4, n->ipv6);
}

void Discovery::onLldp(const zl::PacketEvent& ev) {
  // All 14 bytes of the Ethernet header must be there: the source MAC is read from them and the
  // LLDPDU starts after them.
  if (ev.vlan != 0xFFFF || ev.len < 14) return;
  IfaceEntry* e = receivingEntry(ev.portIndex ? ev.portIndex : unsigned(ev.ifindex), PROTO_LLDP);
  if (!e) return;
  LldpNeighbour l;
  if (!lldpParse(ev.frame + 14, ev.len - 14, l)) return;
  // Power is handled before the neighbour lookup, so a powered device is served even when the
  // table has no room for it.
  e->power.policySeen = l.policySeen;
  e->power.medCapsSeen = l.medCaps;
  if (e->power.givesPower) {
    if (l.hasMedPower) {
      e->power.reqMed = l.reqMed;
      // A figure equal to the granted one is not asked for again. If both the MED and the 802.3
      // figure differ from it, the MED one goes first and, once forwarded, makes powerRequest turn
      // the second away for this poll.
      if (l.reqMed != e->power.granted) powerRequest(*e, l.reqMed);
    }
    if (l.has8023Power) {
      e->power.req8023 = l.req8023;
      if (l.req8023 != e->power.granted) powerRequest(*e, l.req8023);
    }
  }
  MacAddr src;
  memcpy(src.b, ev.frame + 6, 6);
  Neighbour* n = table_.lookup(*e, src, 0, IPAddr6{});
  if (l.ttl == 0) {
    // A shutdown LLDPDU: the neighbour is leaving, its record goes now.
    table_.notifyLldpdu(e->id, ev.frame + 14, ev.len - 14, chassis_);
    // The LLDPDU was passed on even if the sender has no record; only the drop needs one.
    if (n) table_.dropOne(*e, n);
    return;
  }
  if (!n) {
    if (!mayCreate(*e) || !(n = table_.create(*e, src, ifPathOf(*e)))) return;
  }
  table_.notifyLldpdu(e->id, ev.frame + 14, ev.len - 14, chassis_);
  // Must be read before the LLDPDU is stored below, or the neighbour would no longer look new.
  bool first = n->data.empty(NeighbourData::LLDPDU);
  uint32_t now = zl::getJiffies();
  n->ipv6Known = l.ipv6Known;
  n->ipv6Flag = l.ipv6Known;
  n->lastSeen = now;
  n->expiry = now + uint32_t(l.ttl) * 100;
  n->data.setText(NeighbourData::IDENTITY, l.identity);
  n->data.setText(NeighbourData::IF_NAME, l.ifName);
  n->data.setText(NeighbourData::SYS_DESCR, l.sysDescr);
  n->caps = l.caps;
  n->enabledCaps = l.enabledCaps;
  // The length found by the parser is stored, not the rest of the frame, which may end in Ethernet
  // padding.
  n->data.set(NeighbourData::LLDPDU, ev.frame + 14, l.pduLen);
  n->discoveredBy |= PROTO_LLDP;
  table_.rekey(n, l.ipv4, l.ipv6);
  // A neighbour first heard over LLDP soon gets our own LLDPDU, and lldpStep repeats it while
  // fastStart counts down.
  if (first) {
    e->fastStart = 3;
    startRandom(e->lldpTimer);
  }
}

void Discovery::onOwn4(const zl::PacketEvent& ev) {
  // An index of 0 or below names no interface and must not reach the unsigned cast.
  if (ev.ifindex <= 0) return;
  IfaceEntry* e = receivingEntry(unsigned(ev.ifindex), PROTO_OWN);
  if (!e) return;
  OwnFrame f;
  switch (ownReadFrame(ev.frame, ev.len, (e->dev->flags & IF_ETHERNET) != 0, f)) {
    case OwnFrameError::None: break;
    case OwnFrameError::NoIpHeader: cout << prefix(*e) << "onRaw no iph" << endl; return;
    case OwnFrameError::BadIpHeader: cout << prefix(*e) << "onRaw bad iph" << endl; return;
    case OwnFrameError::TooShort: cout << prefix(*e) << "onRaw too short" << endl; return;
  }
  // No sender's datagram is longer: one that is gets dropped, not cut.
  if (f.len > OWN_MAX_PAYLOAD) {
    cout << prefix(*e) << "onRaw datagram of " << f.len << " bytes dropped" << endl;
    return;
  }
  if (!parseOwn(*e, f.srcMac, f.srcIp, IPAddr6{}, f.payload, f.len)) cout << prefix(*e) << "onRaw packet error" << endl;
}

void Discovery::onSk6(IfaceEntry& e) {
  uint8_t buf[OWN_MAX_PAYLOAD];
  sockaddr_in6 from;
  char control[128];
  iovec iov = {buf, sizeof buf};
  msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  // The datagram leaves the queue before the checks below, so a refused one does not stay there.
  ssize_t n = recvmsg(e.sk6, &mh, MSG_DONTWAIT);
  if (n < 0) {
    // These errors pass by themselves and keep the socket. After another error it is closed, and a
    // later sendOwn6 opens a new one.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    cout << prefix(e) << "sk6 recvfrom: " << strerror(errno) << endl;
    closeSk6(e);
    return;
  }
  if (mh.msg_flags & MSG_TRUNC) return;  // longer than any own datagram
  if (settings.mode == 1) return;
  // Stays -1 when no packet info came along, and the datagram is then dropped.
  int arrived = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      arrived = int(pi.ipi6_ifindex);
    }
  if (arrived < 0 || uint32_t(arrived) != e.dev->kindex) return;
  // An IPv4 sender shows up on an IPv6 socket as a mapped address; its datagram is left to onOwn4.
  if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) return;
  if (!e.dev->members.empty() || !protocolOn(e, PROTO_OWN)) return;
  IPAddr6 src;
  memcpy(src.b, &from.sin6_addr, 16);
  parseOwn(e, MacAddr{}, 0, src, buf, unsigned(n));
}

// Shared end of onOwn4 and onSk6. False means a malformed datagram; a well-formed one that is
// ignored, such as one beyond the table limit, gives true.
bool Discovery::parseOwn(IfaceEntry& e, MacAddr srcMac, uint32_t srcIp, const IPAddr6& src6, const uint8_t* p,
                         unsigned len) {
  OwnDatagram d;
  if (!ownParse(p, len, d)) {
    cout << prefix(e) << "packet parsing failed " << ipText(srcIp) << " " << ip6Text(src6) << endl;
    return false;
  }
  // A request creates no neighbour. Those that arrive while the timer is armed share one answer.
  if (d.has(OWN_REQUEST)) {
    if (!e.sendTimer.armed()) startRandom(e.sendTimer);
    return true;
  }
  // The tag counts only when the caller had no source MAC, as with onSk6.
  if (zeroMac(srcMac) && d.has(OWN_MAC)) {
    const uint8_t* m = d.fixed(OWN_MAC, 6);
    if (!m) {
      cout << prefix(e) << "packet with wrong size macaddr tag" << endl;
      return false;
    }
    memcpy(srcMac.b, m, 6);
  }
  Neighbour* n = table_.lookup(e, srcMac, srcIp, src6);
  if (!n) {
    // A datagram with our own system ID is no neighbour. Until that ID is known the two cannot be
    // told apart, so nothing new is recorded.
    if (!id.haveSystemId || d.text(OWN_SYSID) == id.systemId || !mayCreate(e)) return true;
    if (!(n = table_.create(e, srcMac, ifPathOf(e)))) return true;
  }
  uint32_t now = zl::getJiffies();
  n->lastSeen = now;
  n->expiry = now + 120 * 100;
  // The tags for 1 and 4 without the one for 2 give 5. A missing size tag keeps the size known so
  // far.
  uint32_t unpack = (d.has(OWN_UNPACK1) ? 1u : 0u) | (d.has(OWN_UNPACK2) ? 2u : 0u) | (d.has(OWN_UNPACK4) ? 4u : 0u);
  uint32_t agr = n->agrSize;
  if (const uint8_t* v = d.fixed(OWN_AGRSIZE, 4)) agr = getLe32(v);
  if (unpack != n->unpack || agr != n->agrSize) {
    n->unpack = uint8_t(unpack);
    n->agrSize = agr;
    cout << "Neighbour" << n->id() << "-" << n->mac.str() << "-" << ipText(n->ipv4) << ": new unpack:" << unpack
         << ", maxAgrSize:" << agr << endl;
    packer_.reapply(e.id);
  }
  // An absent tag leaves the earlier text alone, whereas onCdp and onLldp set their texts each
  // time.
  if (d.has(OWN_IDENTITY)) n->data.setText(NeighbourData::IDENTITY, d.text(OWN_IDENTITY));
  if (d.has(OWN_VERSION)) n->data.setText(NeighbourData::VERSION, d.text(OWN_VERSION));
  if (d.has(OWN_PLATFORM)) n->data.setText(NeighbourData::PLATFORM, d.text(OWN_PLATFORM));
  if (d.has(OWN_SYSID)) n->data.setText(NeighbourData::SYSTEM_ID, d.text(OWN_SYSID));
  if (d.has(OWN_BOARD)) n->data.setText(NeighbourData::BOARD, d.text(OWN_BOARD));
  if (d.has(OWN_IFNAME)) n->data.setText(NeighbourData::IF_NAME, d.text(OWN_IFNAME));
  if (const uint8_t* v = d.fixed(OWN_UPTIME, 4)) n->uptime = getLe32(v);
  // Unlike the texts, these two follow the latest datagram: without the tag both become false.
  const uint8_t* open = d.fixed(OWN_IPV6_OPEN, 1);
  n->ipv6Known = open != nullptr;
  n->ipv6Flag = open && *open;
  n->discoveredBy |= PROTO_OWN;
  uint32_t v4 = srcIp;
  if (const uint8_t* v = d.fixed(OWN_IPV4, 4)) memcpy(&v4, v, 4);
  IPAddr6 v6{};
  if (const uint8_t* v = d.fixed(OWN_IPV6, 16)) memcpy(v6.b, v, 16);
  table_.rekey(n, v4, v6);
  // Sequence 0 is answered like a request, so the sender need not wait for the next tick to hear
  // from us.
  if (d.seq == 0 && !e.sendTimer.armed()) startRandom(e.sendTimer);
  return true;
}
