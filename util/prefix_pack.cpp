/*
 * Builds prefixes from addresses, masks, socket addresses and message fields, and turns them back
 * into those forms. The prefix code works on the raw bytes of a Prfx: length in byte 0, family in
 * 1, vrf low byte first in 2 and 3, a distinguisher or an interface within 4 to 11, and the
 * address from 12 on. prefixPack, prefixUnpack, the port functions and the message helpers walk a
 * PackSpec table that pairs kinds with message fields and must end with PK_END. The bit key
 * functions stand apart and compare keys by their leading bits.
 */
#include "util/prefix_pack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "core/ostream.h"
#include "platform/qmsg/rd.h"

// Translates between interfaces and IPv6 scope ids. While it is null, prefixSockaddr sets no
// interface and toSockaddr leaves the scope id at 0.
RProc* rproc = nullptr;

namespace {

// PK_VRF carries this for a vrf above 1023. On the way back setVrf turns it into 0xFFFE, which
// packs as this value again.
const unsigned kVrfUnknown = 0xFFFFFFFEu;

// Length 0 needs its own case because a 32-bit shift by 32 is undefined. Length 24 gives
// 0xFFFFFF00.
uint32_t maskOf(unsigned len) { return len == 0 ? 0 : len >= 32 ? 0xFFFFFFFFu : ~0u << (32 - len); }

// 32 minus the trailing zero bits of a host-order mask (0 for a zero mask).
unsigned lenOfMask(uint32_t hostMask) { return hostMask == 0 ? 0 : 32 - unsigned(__builtin_ctz(hostMask)); }

// These bytes overlap the distinguisher's, so this must not be called for a family that has one.
// The interface is kept in host byte order.
void setIface(Prfx& p, iface_t iface) {
  memset(p.b + 4, 0, 4);
  memcpy(p.b + 8, &iface, 4);
}

iface_t ifaceOf(const Prfx& p) {
  iface_t i;
  memcpy(&i, p.b + 8, 4);
  return i;
}

uint32_t hostAddr4(const Prfx& p) {
  uint32_t net;
  memcpy(&net, p.b + 12, 4);
  return ntohl(net);
}

void setVrf(Prfx& p, uint32_t v) {
  // Only two bytes are there to hold it. Cutting the number down instead would name a different
  // vrf: 65537 would become 1.
  if (v > 0xFFFF) v = 0xFFFE;
  p.b[2] = (unsigned char)(v & 0xff);
  p.b[3] = (unsigned char)(v >> 8);
}

unsigned vrfOf(const Prfx& p) { return unsigned(p.b[2]) | unsigned(p.b[3]) << 8; }

}  // namespace

bool afiIsIp4(unsigned afi) { return afi == AFI_IP || afi == AFI_VPN4 || afi == AFI_IPM || afi == AFI_IP_OTHER; }
bool afiIsIp6(unsigned afi) { return afi == AFI_IP6 || afi == AFI_VPN6 || afi == AFI_IPM6 || afi == AFI_IP6_OTHER; }
// Depends on the order of the enumerators: a family numbered between these two is treated as
// having a distinguisher, and so as having no interface.
bool afiHasRd(unsigned afi) { return afi >= AFI_L2VPN && afi <= AFI_L2VPN_CISCO; }
bool afiHasIface(unsigned afi) { return afi >= 1 && afi <= 13 && !afiHasRd(afi); }

// --- builders ----------------------------------------------------------------

Prfx prefix4(unsigned hostAddr, unsigned hostMask) {
  Prfx p;
  p.b[0] = (unsigned char)lenOfMask(hostMask);
  p.b[1] = AFI_IP;
  uint32_t net = htonl(hostAddr & hostMask);
  memcpy(p.b + 12, &net, 4);
  return p;
}

Prfx prefix4n(unsigned netAddr, unsigned netMask) {
  Prfx p;
  p.b[0] = (unsigned char)lenOfMask(ntohl(netMask));
  p.b[1] = AFI_IP;
  // The AND needs no conversion since both sides are in network order; only the length needs the
  // mask in host order.
  uint32_t net = netAddr & netMask;
  memcpy(p.b + 12, &net, 4);
  return p;
}

Prfx prefix6(const IPAddr6& a, unsigned char len, iface_t iface) {
  Prfx p;
  p.b[0] = len;
  p.b[1] = AFI_IP6;
  setIface(p, iface);
  IPAddr6 m = a;
  m.mask(len);
  memcpy(p.b + 12, m.b, 16);
  return p;
}

Prfx prefixLink(vrf_t vrf, unsigned value) {
  Prfx p;
  p.b[1] = AFI_LINK;
  setVrf(p, uint32_t(vrf));
  setIface(p, value);
  return p;
}

Prfx prefixL2vpnLink(unsigned value) {
  Prfx p;
  p.b[1] = AFI_L2VPN_LINK;
  setIface(p, value);
  return p;
}

Prfx prefixL2vpn(unsigned a, unsigned b) {
  Prfx p;
  p.b[0] = 32;
  p.b[1] = AFI_L2VPN;
  p.b[12] = (unsigned char)(a >> 8);
  p.b[13] = (unsigned char)a;
  p.b[14] = (unsigned char)(b >> 8);
  p.b[15] = (unsigned char)b;
  return p;
}

Prfx prefixL2vpnCisco(unsigned value) {
  Prfx p;
  p.b[0] = 32;
  p.b[1] = AFI_L2VPN_CISCO;
  memcpy(p.b + 12, &value, 4);
  return p;
}

Prfx prefixSockaddr(const sockaddr* sa, vrf_t vrf, unsigned* port) {
  Prfx p;
  // Set first, so that a null address or an unknown family leaves the port at 0.
  if (port) *port = 0;
  if (!sa) return p;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    p.b[0] = 32;
    p.b[1] = AFI_IP;
    setVrf(p, uint32_t(vrf));
    memcpy(p.b + 12, &in->sin_addr, 4);
    if (port) *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    p.b[0] = 128;
    p.b[1] = AFI_IP6;
    setVrf(p, uint32_t(vrf));
    memcpy(p.b + 12, &in6->sin6_addr, 16);
    if (in6->sin6_scope_id != 0 && rproc) setIface(p, rproc->ifaceOfScope(vrf, in6->sin6_scope_id));
    if (port) *port = ntohs(in6->sin6_port);
  }
  return p;
}

// --- readers -------------------------------------------------------------------

bool prefixGetAddr4(const Prfx& p, unsigned* hostAddr) {
  // On failure the caller's variable keeps its old value.
  if (!hostAddr || !afiIsIp4(p.b[1])) return false;
  *hostAddr = hostAddr4(p);
  return true;
}

bool prefixGetAddr6(const Prfx& p, IPAddr6* out) {
  if (!out || !afiIsIp6(p.b[1])) return false;
  memcpy(out->b, p.b + 12, 16);
  return true;
}

namespace {

unsigned toSockaddr(const Prfx& p, unsigned port, sockaddr* sa, unsigned size, bool scopeForLinkLocalOnly) {
  // The result is the size filled in, or 0 when nothing was written. Only AFI_IP and AFI_IP6
  // convert; the other families that afiIsIp4 and afiIsIp6 accept give 0, as does a buffer that is
  // too small.
  if (!sa) return 0;
  if (p.b[1] == AFI_IP && size >= sizeof(sockaddr_in)) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(sa);
    memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    memcpy(&in->sin_addr, p.b + 12, 4);
    return sizeof(sockaddr_in);
  }
  if (p.b[1] == AFI_IP6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    memset(in6, 0, sizeof *in6);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    memcpy(&in6->sin6_addr, p.b + 12, 16);
    // prefixGetSockaddr wants the scope of any IPv6 prefix with an interface,
    // prefixConnectSockaddr only that of a link-local address.
    bool ask = !scopeForLinkLocalOnly || p.isLinkLocal();
    if (ask && rproc && ifaceOf(p) != 0) in6->sin6_scope_id = rproc->scopeOfIface(ifaceOf(p));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace

unsigned prefixGetSockaddr(const Prfx& p, unsigned port, sockaddr* sa, unsigned size) {
  return toSockaddr(p, port, sa, size, false);
}

unsigned prefixConnectSockaddr(const Prfx& p, unsigned port, sockaddr* sa, unsigned size) {
  return toSockaddr(p, port, sa, size, true);
}

// --- packing -----------------------------------------------------------------------

void prefixPack(const PackSpec* spec, zl::message* m, const Prfx& p) {
  unsigned afi = p.b[1];
  if (!spec || !m || afi == AFI_NONE) return;
  bool ip4 = afiIsIp4(afi), ip6 = afiIsIp6(afi), rdAfi = afiHasRd(afi);
  unsigned len = p.b[0];
  unsigned vrf = vrfOf(p);
  // In families with an interface these bytes are no distinguisher, which is why the cases below
  // use rd only behind rdAfi.
  Rd rd(p.b + 4);
  for (const PackSpec* e = spec; e->kind != PK_END; ++e) {
    uint32_t f = e->field;
    switch (e->kind) {
      case PK_ADDR4:
      case PK_FIRST:
        if (ip4) m->set(zl::be32_id(f), htonl(hostAddr4(p)));
        break;
      case PK_NETMASK:
        if (ip4) m->set(zl::be32_id(f), htonl(maskOf(len)));
        break;
      case PK_BROADCAST:
        if (ip4) m->set(zl::be32_id(f), htonl(hostAddr4(p) | ~maskOf(len)));
        break;
      case PK_ADDR6:
        if (ip6) {
          IPAddr6 a;
          memcpy(a.b, p.b + 12, 16);
          m->set(zl::addr6_id(f), a);
        }
        break;
      case PK_LEN:
        // An IPv4 length travels as PK_NETMASK, or through the pair PK_FIRST and PK_BROADCAST.
        if (!ip4) m->set(zl::u32_id(f), len);
        break;
      case PK_AFI: m->set(zl::u32_id(f), afi); break;
      case PK_HAS_VRF:
      case PK_HAS_VRF_RAW: m->set(zl::bool_id(f), vrf != 0); break;
      case PK_VRF: m->set(zl::u32_id(f), vrf > 1023 ? kVrfUnknown : vrf); break;
      case PK_VRF_RAW: m->set(zl::u32_id(f), vrf); break;
      case PK_IFACE:
        if (afiHasIface(afi) && ifaceOf(p) != 0) m->set(zl::u32_id(f), ifaceOf(p));
        break;
      case PK_RD_ADDR4:
        // A type 1 administrator is an address, otherwise it is a number. The field that does not
        // fit gets 0, which prefixUnpack reads as no administrator.
        if (rdAfi) m->set(zl::be32_id(f), rd.type() == 1 ? htonl(rd.admin()) : 0u);
        break;
      case PK_RD_AS:
        if (rdAfi) m->set(zl::u32_id(f), rd.type() == 1 ? 0u : rd.admin());
        break;
      case PK_RD_NUMBER:
        if (rdAfi) m->set(zl::u32_id(f), rd.assigned());
        break;
      case PK_RD_TEXT:
        if (rdAfi) m->set(zl::string_id(f), rd.str());
        break;
      default: break;  // the port (portPack) and unpack-only kinds
    }
  }
}

Prfx prefixUnpack(const PackSpec* spec, const zl::message& m, Prfx defaults) {
  if (!spec) return defaults;
  // The loop below only collects values, starting from those in the defaults. The bytes are
  // written after it because the family may depend on which fields were present, and the family
  // decides how bytes 4 to 11 are used.
  Prfx p = defaults;
  unsigned afi = p.b[1];

  // The distinguisher's parts start from the defaults'.
  bool haveAdmin4 = false;
  uint32_t admin4 = 0, as = 0, assigned = 0;
  if (afiHasRd(afi)) {
    Rd rd(p.b + 4);
    if (rd.type() == 1) {
      haveAdmin4 = true;
      admin4 = rd.admin();
    } else if (rd.type() <= 2) {
      as = rd.admin();
    }
    if (rd.type() <= 2) assigned = rd.assigned();
  }
  bool seen4 = false, seen6 = false, seenLen = false, seenRd = false;
  bool haveFirst = false;
  uint32_t addr4 = hostAddr4(p), first = 0;
  IPAddr6 addr6;
  memcpy(addr6.b, p.b + 12, 16);
  unsigned len = p.b[0];
  uint32_t vrf = vrfOf(p);
  iface_t iface = afiHasIface(afi) ? ifaceOf(p) : 0;
  bool vrfOff = false, vrfRawOff = false;
  bool haveVrf = false, haveVrfRaw = false;
  uint32_t vrfValue = 0, vrfRawValue = 0;
  unsigned fallbackAfi = 0;
  string rdText;
  bool haveRdText = false;

  for (const PackSpec* e = spec; e->kind != PK_END; ++e) {
    uint32_t f = e->field;
    switch (e->kind) {
      case PK_ADDR4:
        if (const uint32_t* v = m.find(zl::be32_id(f))) {
          addr4 = ntohl(*v);
          seen4 = true;
        }
        break;
      case PK_NETMASK:
        if (const uint32_t* v = m.find(zl::be32_id(f))) {
          len = lenOfMask(ntohl(*v));
          seenLen = true;
        }
        break;
      case PK_FIRST:
      case PK_BROADCAST:
        if (const uint32_t* v = m.find(zl::be32_id(f))) {
          uint32_t b = ntohl(*v);
          if (!haveFirst) {
            haveFirst = true;
            first = b;
            addr4 = b;
          } else {
            // The smallest prefix holding both: the bits they share.
            uint32_t diff = first ^ b;
            // __builtin_clz is undefined for 0, so equal addresses get 32 directly.
            unsigned common = diff == 0 ? 32 : unsigned(__builtin_clz(diff));
            addr4 = b & maskOf(common);
            len = common;
            seenLen = true;
          }
          seen4 = true;
        }
        break;
      case PK_ADDR6:
        if (const IPAddr6* v = m.find(zl::addr6_id(f))) {
          addr6 = *v;
          seen6 = true;
        }
        break;
      case PK_LEN:
        if (const uint32_t* v = m.find(zl::u32_id(f))) {
          len = *v;
          seenLen = true;
        }
        break;
      case PK_HAS_VRF:
        if (const bool* v = m.find(zl::bool_id(f))) vrfOff = !*v;
        break;
      case PK_VRF:
        if (const uint32_t* v = m.find(zl::u32_id(f))) {
          haveVrf = true;
          vrfValue = *v;
        }
        break;
      case PK_HAS_VRF_RAW:
        if (const bool* v = m.find(zl::bool_id(f))) vrfRawOff = !*v;
        break;
      case PK_VRF_RAW:
        if (const uint32_t* v = m.find(zl::u32_id(f))) {
          haveVrfRaw = true;
          vrfRawValue = *v;
        }
        break;
      case PK_IFACE:
        if (const uint32_t* v = m.find(zl::u32_id(f))) iface = *v;
        break;
      case PK_RD_ADDR4:
        if (const uint32_t* v = m.find(zl::be32_id(f))) {
          seenRd = true;
          // A zero administrator is what a distinguisher of another type
          // packs here; it names no address.
          if (*v != 0) {
            haveAdmin4 = true;
            admin4 = ntohl(*v);
          }
        }
        break;
      case PK_RD_AS:
        if (const uint32_t* v = m.find(zl::u32_id(f))) {
          seenRd = true;
          // A type 1 distinguisher packs 0 here, which must not undo its address. Any other number
          // replaces an address administrator, including one from the defaults.
          if (*v != 0) {
            as = *v;
            haveAdmin4 = false;
          }
        }
        break;
      case PK_RD_NUMBER:
        if (const uint32_t* v = m.find(zl::u32_id(f))) {
          seenRd = true;
          assigned = *v;
        }
        break;
      case PK_RD_TEXT:
        if (const string* v = m.find(zl::string_id(f))) {
          seenRd = true;
          haveRdText = true;
          rdText = *v;
        }
        break;
      // For this kind the field member holds a family number, not a message field.
      case PK_DEFAULT_AFI: fallbackAfi = f; break;
      default: break;
    }
  }

  // A family in the defaults stands, whatever the message holds. Otherwise the address seen picks
  // it, IPv4 before IPv6, and distinguisher fields make it the VPN family. The spec's fallback
  // counts only when none of these were seen.
  if (afi == AFI_NONE) {
    if (seen4) afi = seenRd ? AFI_VPN4 : AFI_IP;
    else if (seen6) afi = seenRd ? AFI_VPN6 : AFI_IP6;
    else if (seenRd) afi = AFI_VPN4;
    else afi = fallbackAfi <= 13 ? fallbackAfi : 0;
  }
  p.b[1] = (unsigned char)afi;
  // A false flag clears the vrf even when a number came with it. The raw value, unless its own
  // flag is false, is applied last and wins over both.
  if (vrfOff) vrf = 0;
  else if (haveVrf) vrf = vrfValue;
  if (!vrfRawOff && haveVrfRaw) vrf = vrfRawValue;
  setVrf(p, vrf);
  if (afiHasIface(afi)) setIface(p, iface);
  if (afiHasRd(afi)) {
    Rd rd;
    // Text wins over the parts. A distinguisher has six bytes after its type, so an address or a
    // number from 65536 up leaves 16 bits for the assigned number, while a smaller one leaves 32:
    // 65000 takes the as16 form, 70000 the as32 form.
    if (haveRdText) rd = Rd(rdText);
    else if (haveAdmin4) rd = Rd::ip4(htonl(admin4), assigned & 0xFFFF);
    else if (as < 65536) rd = Rd::as16(as, assigned);
    else rd = Rd::as32(as, assigned & 0xFFFF);
    memcpy(p.b + 4, rd.b, 8);
  }
  if (afiIsIp4(afi)) {
    // An address without a length becomes a host prefix, even when the defaults have a shorter
    // length. Without either, the defaults' length stays.
    if (!seenLen && seen4) len = 32;
    if (len > 32) len = 32;
    uint32_t net = htonl(addr4);
    // Clears all 16 bytes so that nothing of a longer address from the defaults remains behind the
    // IPv4 one.
    memset(p.b + 12, 0, 16);
    memcpy(p.b + 12, &net, 4);
  } else if (afiIsIp6(afi)) {
    if (!seenLen && seen6) len = 128;
    if (len > 128) len = 128;
    memcpy(p.b + 12, addr6.b, 16);
  }
  // Families outside IPv4 and IPv6 were not limited above, and the length has one byte.
  p.b[0] = (unsigned char)(len > 255 ? 255 : len);
  return p;
}

void portPack(const PackSpec* spec, zl::message* m, unsigned port) {
  // Port 0 means no port and leaves the message as it was.
  if (!spec || !m || port == 0) return;
  for (const PackSpec* e = spec; e->kind != PK_END; ++e)
    if (e->kind == PK_PORT) m->set(zl::u32_id(e->field), port);
}

unsigned portUnpack(const PackSpec* spec, const zl::message& m, unsigned port) {
  if (!spec) return port;
  // The port passed in is the result when no such field is present; of several present, the last
  // wins.
  for (const PackSpec* e = spec; e->kind != PK_END; ++e)
    if (e->kind == PK_PORT) port = m.get(zl::u32_id(e->field), port);
  return port;
}

namespace {

// The tagged key of the field a kind keeps, or 0 for kinds without one.
uint32_t taggedOf(const PackSpec& e) {
  // The id type must match what prefixPack and prefixUnpack use for the kind, or the helpers below
  // would look for a different key. PK_DEFAULT_AFI gives 0 since its field is no key.
  switch (e.kind) {
    case PK_ADDR4:
    case PK_NETMASK:
    case PK_FIRST:
    case PK_BROADCAST:
    case PK_RD_ADDR4: return zl::be32_id(e.field).tagged();
    case PK_ADDR6: return zl::addr6_id(e.field).tagged();
    case PK_HAS_VRF:
    case PK_HAS_VRF_RAW: return zl::bool_id(e.field).tagged();
    case PK_RD_TEXT: return zl::string_id(e.field).tagged();
    case PK_LEN:
    case PK_AFI:
    case PK_VRF:
    case PK_VRF_RAW:
    case PK_IFACE:
    case PK_PORT:
    case PK_RD_AS:
    case PK_RD_NUMBER: return zl::u32_id(e.field).tagged();
    default: return 0;
  }
}

}  // namespace

bool prfxMsgHas(const zl::message& m, const PackSpec* spec) {
  if (!spec) return false;
  for (const PackSpec* e = spec; e->kind != PK_END; ++e) {
    uint32_t t = taggedOf(*e);
    if (t && m.has(t)) return true;
  }
  return false;
}

void prfxMsgRemove(zl::message* m, const PackSpec* spec) {
  if (!spec || !m) return;
  for (const PackSpec* e = spec; e->kind != PK_END; ++e) {
    uint32_t t = taggedOf(*e);
    // The PK_VRF field stays in the message, so prfxMsgHas can still return true after a removal.
    if (t && e->kind != PK_VRF) m->remove(t);
  }
}

// --- bit keys ------------------------------------------------------------------------

namespace {

// Bit 0 is the top bit of the first byte; bit 10 is in byte 1, shifted down by 5.
unsigned bitAt(const ConstBitKey& k, unsigned i) { return (k.bytes[i / 8] >> (7 - i % 8)) & 1; }

// The number of leading bits a and b share, at most n.
unsigned sharedBits(const ConstBitKey& a, const ConstBitKey& b, unsigned n) {
  // Whole bytes are compared while eight more bits fit in n, then single bits. Bytes 0A 01 and 0A
  // 03 over 16 bits share 8 and then 6 more, so 14.
  unsigned i = 0;
  while (i + 8 <= n && a.bytes[i / 8] == b.bytes[i / 8]) i += 8;
  while (i < n && bitAt(a, i) == bitAt(b, i)) ++i;
  return i;
}

}  // namespace

bool bitkeyEqual(const ConstBitKey& a, const ConstBitKey& b) {
  // Whole bytes are compared, so spare bits after the key count as well: two 20-bit keys compare 3
  // bytes, and their last 4 bits must agree too.
  return a.len == b.len && memcmp(a.bytes, b.bytes, (a.len + 7) / 8) == 0;
}

bool bitkeyLess(const ConstBitKey& a, const ConstBitKey& b) {
  unsigned n = a.len < b.len ? a.len : b.len;
  unsigned i = sharedBits(a, b, n);
  // The first differing bit decides, 0 before 1. When one key is the start of the other, the
  // shorter sorts first, so a prefix comes ahead of those inside it.
  if (i < n) return bitAt(a, i) == 0;
  return a.len < b.len;
}

bool bitkeyContains(const ConstBitKey& a, const ConstBitKey& b) {
  // A key contains itself, and a key of length 0 contains every other.
  return a.len <= b.len && sharedBits(a, b, a.len) == a.len;
}

ostream& operator<<(ostream& os, const LoAFIMask& m) {
  static const struct {
    unsigned afi;
    const char* name;
  } order[] = {{AFI_IP, "IP"},     {AFI_IP6, "IP6"},   {AFI_L2VPN, "L2VPN"}, {AFI_L2VPN_CISCO, "L2VPN_CISCO"},
               {AFI_VPN4, "VPN4"}, {AFI_VPN6, "VPN6"}, {AFI_IPM, "IPM"},     {AFI_IPM6, "IPM6"}};
  bool first = true;
  for (const auto& o : order) {
    // The family's number is its bit position. Names come out in table order, such as IP&IP6; an
    // empty mask prints nothing, and bits without a table entry are passed over.
    if (!(m.mask & (1u << o.afi))) continue;
    if (!first) os << "&";
    os << o.name;
    first = false;
  }
  return os;
}
