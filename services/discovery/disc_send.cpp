// The senders: the own datagram over IPv4 (through packet hook 2) and IPv6,
// CDP and LLDP, and the mesh driver for interfaces under a mesh interface.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/kernel_if.h"
#include "platform/qmsg/packet_hook.h"
#include "platform/qmsg/util.h"
#include "services/discovery/bytes.h"
#include "services/discovery/cdp.h"
#include "services/discovery/disc.h"
#include "services/discovery/lldp.h"
#include "services/discovery/own_frame.h"
#include "services/discovery/own_proto.h"

namespace {

constexpr unsigned long MESH_SEND = 0x89F7;  // SIOCDEVPRIVATE + 7
constexpr unsigned MESH_DATA = 512;

bool zeroMac(const MacAddr& m) {
  for (unsigned char c : m.b)
    if (c) return false;
  return true;
}

// The address of all nodes on the link. Should the text not parse, it is all zeros rather than
// half filled.
IPAddr6 allNodes() {
  IPAddr6 a{};
  if (inet_pton(AF_INET6, "ff02::1", a.b) != 1) memset(a.b, 0, 16);
  return a;
}

const IPAddr6 ALL_NODES = allNodes();

}  // namespace

string Discovery::prefix(const IfaceEntry& e) const { return e.dev->name + " discover: "; }

// Callers pass the outermost interface, so a port announces the addresses of the bridge above it.
// Null adds nothing.
void Discovery::v4AddrsOf(const NetDev* outer, vector<uint32_t>& out) const {
  if (!outer) return;
  for (const Addr4& a : addr4_)
    if (a.ifId == outer->id) out.push_back(a.addr);
}

void Discovery::v6AddrsOf(const NetDev* outer, vector<IPAddr6>& out) const {
  if (!outer) return;
  for (const Addr6& a : addr6_)
    if (a.ifId == outer->id) out.push_back(a.addr);
}

// Run by the timer and by tickOne. Stopping the timer first keeps a pending random start from
// sending a second time right after a tick.
void Discovery::sendStep(IfaceEntry& e) {
  e.sendTimer.stop();
  if (!ready(e)) return;
  if (protocolOn(e, PROTO_OWN)) {
    // IPv6 goes first because it opens the socket, and composeOwn announces whether that socket is
    // open. Both datagrams carry the same sequence number.
    sendOwn6(e, e.seq);
    sendOwn4(e, e.seq);
  }
  if (protocolOn(e, PROTO_CDP)) sendCdp(e);
  // Moves on only after a step that was allowed to send, so an entry that is not ready keeps its
  // number.
  e.seq = ownNextSeq(e.seq);
}

void Discovery::lldpStep(IfaceEntry& e) {
  e.lldpTimer.stop();
  // Counts down even if the entry cannot send now. A fastStart of 3 gives four steps: three that
  // arm the timer again, leaving 2, 1 and 0, and a last one that does not.
  if (e.fastStart > 0) {
    e.fastStart--;
    e.lldpTimer.start(100);
  }
  if (ready(e) && protocolOn(e, PROTO_LLDP)) sendLldp(e);
}

// True means the frame has been dealt with, even if it was too long or the driver refused it, and
// the caller must not send it another way. False means there is no mesh interface directly above.
bool Discovery::viaMesh(IfaceEntry& e, const uint8_t* frame, unsigned len) {
  NetDev* m = ifm_.master(e.dev);
  if (!m || m->kind != KIND_MESH) return false;
  // The record holds 512 bytes of data: a longer frame is not sent at all.
  if (len + 4 > MESH_DATA) {
    cout << prefix(e) << "frame of " << len << " bytes too long for mesh" << endl;
    return true;
  }
  // The data area starts at byte 8 with the frame length, and the frame follows at 12. The longest
  // frame, 508 bytes, ends at 520, just where the total length of 512 is written.
  uint8_t rec[532] = {};
  uint32_t code = 16, kindex = e.dev->kindex, flen = len, total = len + 4;
  memcpy(rec, &code, 4);
  memcpy(rec + 4, &kindex, 4);
  memcpy(rec + 8, &flen, 4);
  memcpy(rec + 12, frame, len);
  memcpy(rec + 520, &total, 4);
  if (!zl::ifreqDataIoctl(m->kname.c_str(), rec, MESH_SEND))
    cout << prefix(e) << "send raw mesh failed: " << strerror(errno) << endl;
  return true;
}

// Fills in the announcement shared by the IPv4 and IPv6 senders and returns its length. The out
// buffer must hold OWN_MAX_PAYLOAD bytes.
unsigned Discovery::composeOwn(IfaceEntry& e, uint32_t seq, uint8_t* out) {
  OwnAnnounce a;
  a.mac = e.dev->mac;
  PackerEntry* pk = packer_.entryFor(e.id);
  // Without an enabled packer that can unpack something, the mask and size keep the defaults of
  // OwnAnnounce.
  if (pk && !pk->disabled && pk->unpack) {
    a.unpackMask = pk->unpack;
    a.agrSize = pk->maxSize;
    cout << prefix(e) << "unpackCaps:" << pk->unpack << ", agrSize:" << pk->maxSize << endl;
  }
  a.identity = id.identity;
  a.version = id.version;
  a.platform = id.platform;
  a.systemId = id.systemId;
  a.board = id.board;
  a.uptime = zl::getUptime();
  a.ipv6Open = e.sk6 >= 0;
  v6AddrsOf(ifm_.outermost(e.dev), a.ipv6);
  a.ifName = ifm_.namePath(e.dev);
  a.ipv4 = e.ipv4;
  return ownCompose(a, seq, out);
}

void Discovery::sendOwn4(IfaceEntry& e, uint32_t seq) {
  uint8_t payload[OWN_MAX_PAYLOAD];
  unsigned n = composeOwn(e, seq, payload);
  // The hook expects the kernel index in the 4 bytes before the frame. The mesh driver gets the
  // frame alone.
  uint8_t buf[4 + OWN_FRAME_MAX];
  unsigned len = ownBuildFrame(payload, n, e.ipv4, (e.dev->flags & IF_ETHERNET) != 0, e.dev->mac, buf + 4);
  // Tried before the test of own_, since the mesh way does not need the hook.
  if (viaMesh(e, buf + 4, len)) return;
  if (!own_) return;
  uint32_t k = e.dev->kindex;
  memcpy(buf, &k, 4);
  if (zl::sendHooked(*own_, buf, len + 4) < 0) cout << prefix(e) << "send raw failed: " << strerror(errno) << endl;
}

// Does nothing when the socket is open, so each send can call it and thereby retry after a
// failure. The descriptor belongs to the entry only once everything has succeeded; until then each
// failure closes it.
bool Discovery::openSk6(IfaceEntry& e) {
  if (e.sk6 >= 0) return true;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int one = 1;
  // Each entry binds a socket of its own to the same port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The arrival interface of each datagram: one from another link is dropped.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
    cout << prefix(e) << "sk6 setsockopt RECVPKTINFO failed: " << strerror(errno) << endl;
    close(fd);
    return false;
  }
  // Copying at most 15 bytes into the zeroed array keeps the name terminated.
  char dev[16] = {};
  strncpy(dev, e.dev->kname.c_str(), 15);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, 16) != 0) {
    cout << prefix(e) << "sk6 setsockopt BINDTODEVICE failed" << endl;
    close(fd);
    return false;
  }
  sockaddr_in6 sa;
  memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(OWN_PORT);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    cout << prefix(e) << "bind6 failed: " << strerror(errno) << endl;
    close(fd);
    return false;
  }
  e.sk6 = fd;
  // The callback holds the ID and not the entry, so it finds nothing once the entry is gone.
  uint32_t ifId = e.id;
  runner_.addSocket(fd, zl::ThinRunner::READ, [this, ifId](int, unsigned) {
    if (IfaceEntry* en = entry(ifId)) onSk6(*en);
  });
  return true;
}

void Discovery::closeSk6(IfaceEntry& e) {
  if (e.sk6 < 0) return;
  // Taken from the runner before the close, because the system may give the same number to the
  // next descriptor opened.
  runner_.removeSocket(e.sk6);
  close(e.sk6);
  e.sk6 = -1;
}

void Discovery::sendOwn6(IfaceEntry& e, uint32_t seq) {
  if (e.dev->kname.empty() || !openSk6(e)) return;
  uint8_t payload[OWN_MAX_PAYLOAD];
  unsigned n = composeOwn(e, seq, payload);
  sockaddr_in6 to;
  memset(&to, 0, sizeof to);
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(OWN_PORT);
  memcpy(&to.sin6_addr, ALL_NODES.b, 16);
  // A link-local multicast address is the same on each link; the scope tells the kernel which one
  // is meant.
  to.sin6_scope_id = e.dev->kindex == NO_IF ? 0 : e.dev->kindex;
  if (sendto(e.sk6, payload, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    cout << prefix(e) << "sk6: sendto failed " << errno << " " << strerror(errno) << endl;
}

void Discovery::sendCdp(IfaceEntry& e) {
  // Without a MAC there is no source address to put in the frame.
  if (zeroMac(e.dev->mac)) return;
  CdpAnnounce a;
  a.src = e.dev->mac;
  a.identity = id.identity;
  a.portId = ifm_.namePath(e.dev);
  a.version = id.version;
  a.platform = id.platform;
  a.ipv4 = e.ipv4;
  uint8_t f[CDP_FRAME_MAX];
  unsigned n = cdpCompose(a, f);
  if (viaMesh(e, f, n) || !cdp_) return;
  if (cdp_->send(int(e.dev->kindex), f, n) < 0) cout << prefix(e) << "CDP: send failed: " << strerror(errno) << endl;
}

void Discovery::sendLldp(IfaceEntry& e) {
  // The chassis MAC is zero until its timer has run, and that timer's callback then starts the
  // send timers again.
  if (zeroMac(e.dev->mac) || zeroMac(chassis_)) return;
  LldpAnnounce a;
  // Without a stored destination the default of LldpAnnounce stays.
  for (const ByIf<MacAddr>& d : lldpDst_)
    if (d.ifId == e.id) a.dst = d.value;
  a.src = e.dev->mac;
  a.chassis = chassis_;
  a.portId = ifm_.namePath(e.dev);
  a.identity = id.identity;
  a.platform = id.platform;
  a.version = id.version;
  a.board = id.board;
  a.ipv4 = e.ipv4;
  a.ifId = e.id;
  NetDev* outer = ifm_.outermost(e.dev);
  vector<uint32_t> v4;
  v4AddrsOf(outer, v4);
  for (uint32_t x : v4)
    if (x != e.ipv4) a.moreIpv4.push_back(x);
  v6AddrsOf(outer, a.ipv6);
  a.caps = sysCaps();
  a.enabledCaps = enabledCaps();
  a.power = e.power;
  a.voiceVlan = settings.voiceVlan;
  for (const ByIf<vector<unsigned char>>& u : userTlvs_)
    if (u.ifId == e.id) {
      // Points into userTlvs_ without a copy, so the list must not change before lldpCompose is
      // done.
      a.userTlvs = u.value.data();
      a.userLen = unsigned(u.value.size());
    }
  uint8_t f[LLDP_FRAME_MAX];
  unsigned n = lldpCompose(a, f);
  if (viaMesh(e, f, n) || !lldp_) return;
  if (lldp_->send(int(e.dev->kindex), f, n) < 0)
    cout << prefix(e) << "LLDP: send failed: " << strerror(errno) << endl;
}
