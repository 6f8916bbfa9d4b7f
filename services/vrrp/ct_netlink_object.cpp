/*
 * Translates conntrack entries and expectations to and from attributes, with each build function
 * mirrored by a parse function that must use the same numbers. CtEntry and CtExpect walk their
 * top-level attributes and leave tuples, NAT ranges, sequence adjustments and protocol state to
 * shared helpers. The net flag gives the byte order of attribute headers and is passed down to
 * each nested walk; on the build side the builder itself knows it. Parsing sets only what it
 * finds, so an absent attribute leaves its field as it was.
 */
#include "services/vrrp/ct_netlink_object.h"

#include <string.h>

namespace vrrp {

namespace {

// Tuple attributes.
enum { TUPLE_IP = 1, TUPLE_PROTO = 2, TUPLE_ZONE = 3 };
enum { IP_V4_SRC = 1, IP_V4_DST = 2, IP_V6_SRC = 3, IP_V6_DST = 4 };
enum {
  PROTO_NUM = 1, PROTO_SRC_PORT = 2, PROTO_DST_PORT = 3, PROTO_ICMP_ID = 4, PROTO_ICMP_TYPE = 5,
  PROTO_ICMP_CODE = 6, PROTO_ICMPV6_ID = 7, PROTO_ICMPV6_TYPE = 8, PROTO_ICMPV6_CODE = 9
};
// Entry attributes.
enum {
  CTA_TUPLE_ORIG = 1, CTA_TUPLE_REPLY = 2, CTA_STATUS = 3, CTA_PROTOINFO = 4, CTA_HELP = 5,
  CTA_NAT_SRC = 6, CTA_TIMEOUT = 7, CTA_MARK = 8, CTA_ID = 12, CTA_NAT_DST = 13, CTA_TUPLE_MASTER = 14,
  CTA_SEQ_ADJ_ORIG = 15, CTA_SEQ_ADJ_REPLY = 16, CTA_SECMARK = 17, CTA_ZONE = 18, CTA_SECCTX = 19,
  CTA_LABELS = 22, CTA_LABELS_MASK = 23
};
enum { NAT_V4_MINIP = 1, NAT_V4_MAXIP = 2, NAT_PROTO = 3, NAT_V6_MINIP = 4, NAT_V6_MAXIP = 5 };
enum { PROTONAT_PORT_MIN = 1, PROTONAT_PORT_MAX = 2 };
enum { PI_TCP = 1, PI_DCCP = 2, PI_SCTP = 3 };
// Expectation attributes.
enum {
  EXP_MASTER = 1, EXP_TUPLE = 2, EXP_MASK = 3, EXP_TIMEOUT = 4, EXP_ID = 5, EXP_HELP_NAME = 6,
  EXP_ZONE = 7, EXP_FLAGS = 8, EXP_CLASS = 9, EXP_NAT = 10, EXP_FN = 11
};

// Protocols whose tuples carry a source and a destination port pair. ICMP (1) and ICMPv6 (58) are
// handled separately in buildTuple.
bool portProto(uint8_t p) { return p == 6 || p == 17 || p == 33 || p == 47 || p == 132 || p == 136; }

// IPv4 addresses are held in mapped form, so their four bytes are the last ones of the 16.
void putAddr(AttrBuilder& b, unsigned parent, bool v4, uint16_t t4, uint16_t t6, const IPAddr6& a) {
  if (v4) {
    b.put(parent, t4, a.b + 12, 4);
  } else {
    b.put(parent, t6, a.b, 16);
  }
}

// Reads an address attribute: 4 bytes as IPv4 (mapped), 16 as IPv6.
int getAddr(const Attr& a, IPAddr6* out) {
  if (a.len == 4) {
    unsigned v;
    memcpy(&v, a.value, 4);
    out->setIPv4(v);
    // Returns the address family, which parseTuple stores in the tuple, or 0 when the length fits
    // neither form and out was left alone.
    return 2;
  }
  if (a.len == 16) {
    memcpy(out->b, a.value, 16);
    return 10;
  }
  return 0;
}

std::string getString(const Attr& a) {
  // The text ends at the first NUL or at the attribute's end, so a value without a terminator is
  // not read past its length.
  size_t n = strnlen(reinterpret_cast<const char*>(a.value), a.len);
  return std::string(reinterpret_cast<const char*>(a.value), n);
}

// The flag bits say which parts are present: 0x1 and 0x2 for the lowest and highest address, 0x4
// and 0x8 for the ports. v4 comes from the entry's original tuple, because the range itself does
// not record a family.
void buildNat(AttrBuilder& b, uint16_t type, const CtNatRange& r, bool v4) {
  unsigned n = b.beginNested(0, type);
  // Handle 0 would mean top level, so a failed nest must not be used as a parent.
  if (!n) return;
  if (r.flags & 0x1) putAddr(b, n, v4, NAT_V4_MINIP, NAT_V6_MINIP, r.minAddr);
  if (r.flags & 0x2) putAddr(b, n, v4, NAT_V4_MAXIP, NAT_V6_MAXIP, r.maxAddr);
  if (r.flags & 0xc) {
    unsigned p = b.beginNested(n, NAT_PROTO);
    if (r.flags & 0x4) b.putU16(p, PROTONAT_PORT_MIN, r.minPort);
    if (r.flags & 0x8) b.putU16(p, PROTONAT_PORT_MAX, r.maxPort);
  }
}

// Sets the same flag bits that buildNat tests, so a parsed range is written out again with exactly
// the parts it came with. An address of a wrong length leaves its bit unset.
void parseNat(const Attr& a, bool net, CtNatRange* r) {
  AttrIter it(a, net);
  Attr x;
  while (it.next(&x)) {
    switch (x.type) {
      case NAT_V4_MINIP:
      case NAT_V6_MINIP:
        if (getAddr(x, &r->minAddr)) r->flags |= 0x1;
        break;
      case NAT_V4_MAXIP:
      case NAT_V6_MAXIP:
        if (getAddr(x, &r->maxAddr)) r->flags |= 0x2;
        break;
      case NAT_PROTO: {
        AttrIter pit(x, net);
        Attr y;
        while (pit.next(&y)) {
          if (y.type == PROTONAT_PORT_MIN) {
            r->minPort = uint16_t(y.num());
            r->flags |= 0x4;
          } else if (y.type == PROTONAT_PORT_MAX) {
            r->maxPort = uint16_t(y.num());
            r->flags |= 0x8;
          }
        }
        break;
      }
    }
  }
}

// Each flag bit marks one of the three numbers as present, so a value of 0 can still be sent. With
// no bits set the whole attribute is left out.
void buildSeqAdj(AttrBuilder& b, uint16_t type, const CtSeqAdj& s) {
  if (!s.flags) return;
  unsigned n = b.beginNested(0, type);
  if (s.flags & 0x1) b.putU32(n, 1, s.pos);
  if (s.flags & 0x2) b.putU32(n, 2, s.before);
  if (s.flags & 0x4) b.putU32(n, 3, s.after);
}

void parseSeqAdj(const Attr& a, bool net, CtSeqAdj* s) {
  AttrIter it(a, net);
  Attr x;
  while (it.next(&x)) {
    if (x.type == 1) {
      s->pos = x.num();
      s->flags |= 0x1;
    } else if (x.type == 2) {
      s->before = x.num();
      s->flags |= 0x2;
    } else if (x.type == 3) {
      s->after = x.num();
      s->flags |= 0x4;
    }
  }
}

// TCP flags go as {flags, mask}; 0x08 (be liberal) in both so that an
// installed entry passes window tracking after a takeover.
uint16_t liberal(uint16_t v) { return uint16_t(v | 0x0808); }

// piProto 0 means no protocol state is known and writes nothing. parseProtoInfo sets only 6, 33 or
// 132, one for each branch here.
void buildProtoInfo(AttrBuilder& b, const CtEntry& e) {
  if (!e.piProto) return;
  unsigned pi = b.beginNested(0, CTA_PROTOINFO);
  if (!pi) return;
  if (e.piProto == 6) {
    unsigned t = b.beginNested(pi, PI_TCP);
    b.putU8(t, 1, e.piState);
    b.putU8(t, 2, e.wscaleOrig);
    b.putU8(t, 3, e.wscaleReply);
    b.putU16(t, 4, liberal(e.tcpFlagsOrig));
    b.putU16(t, 5, liberal(e.tcpFlagsReply));
  } else if (e.piProto == 33) {
    unsigned t = b.beginNested(pi, PI_DCCP);
    b.putU8(t, 1, e.piState);
    // DCCP's second attribute shares the wscaleOrig field with TCP, and the parser stores it there
    // as well.
    b.putU8(t, 2, e.wscaleOrig);
    b.putU64(t, 3, e.dccpHandshake);
  } else if (e.piProto == 132) {
    unsigned t = b.beginNested(pi, PI_SCTP);
    b.putU8(t, 1, e.piState);
    b.putU32(t, 2, e.vtagOrig);
    b.putU32(t, 3, e.vtagReply);
  }
}

void parseProtoInfo(const Attr& a, bool net, CtEntry* e) {
  AttrIter it(a, net);
  Attr p;
  while (it.next(&p)) {
    AttrIter in(p, net);
    Attr x;
    if (p.type == PI_TCP) {
      // The presence of the nest alone fixes the protocol, even if it holds no attributes.
      e->piProto = 6;
      while (in.next(&x)) {
        switch (x.type) {
          case 1: e->piState = uint8_t(x.num()); break;
          case 2: e->wscaleOrig = uint8_t(x.num()); break;
          case 3: e->wscaleReply = uint8_t(x.num()); break;
          case 4: e->tcpFlagsOrig = uint16_t(x.num()); break;
          case 5: e->tcpFlagsReply = uint16_t(x.num()); break;
        }
      }
    } else if (p.type == PI_DCCP) {
      e->piProto = 33;
      while (in.next(&x)) {
        switch (x.type) {
          case 1: e->piState = uint8_t(x.num()); break;
          case 2: e->wscaleOrig = uint8_t(x.num()); break;
          case 3: e->dccpHandshake = x.u64(); break;
        }
      }
    } else if (p.type == PI_SCTP) {
      e->piProto = 132;
      while (in.next(&x)) {
        switch (x.type) {
          case 1: e->piState = uint8_t(x.num()); break;
          case 2: e->vtagOrig = x.num(); break;
          case 3: e->vtagReply = x.num(); break;
        }
      }
    }
  }
}

}  // namespace

// Fills 40 bytes, so out needs at least that many. Zone and ports are written big-endian, which
// makes the key the same on hosts of either byte order. For ICMP the port slots hold id, type and
// code, so those tell keys apart too.
void CtTuple::key(uint8_t out[kKeySize]) const {
  memcpy(out, src.b, 16);
  memcpy(out + 16, dst.b, 16);
  out[32] = family;
  out[33] = proto;
  setBe16(out + 34, zone);
  setBe16(out + 36, port[0]);
  setBe16(out + 38, port[1]);
}

// A tuple for which ip() is false writes nothing, which is how optional ones such as a master are
// left out. Opening TUPLE_PROTO under n closes the address nest first. The deepest use, inside
// EXP_NAT, reaches three levels, within kAttrNestMax.
void buildTuple(AttrBuilder& b, unsigned parent, uint16_t type, const CtTuple& t) {
  if (!t.ip()) return;
  unsigned n = b.beginNested(parent, type);
  if (!n) return;
  unsigned ip = b.beginNested(n, TUPLE_IP);
  putAddr(b, ip, t.ipv4(), IP_V4_SRC, IP_V6_SRC, t.src);
  putAddr(b, ip, t.ipv4(), IP_V4_DST, IP_V6_DST, t.dst);
  if (t.proto == 1 || t.proto == 58 || portProto(t.proto)) {
    unsigned p = b.beginNested(n, TUPLE_PROTO);
    b.putU8(p, PROTO_NUM, t.proto);
    if (t.proto == 1) {
      b.putU16(p, PROTO_ICMP_ID, t.port[0]);
      // ICMP packs type and code into port[1], type in the high byte: type 8 with code 0 is held
      // as 0x0800.
      b.putU8(p, PROTO_ICMP_TYPE, uint8_t(t.port[1] >> 8));
      b.putU8(p, PROTO_ICMP_CODE, uint8_t(t.port[1]));
    } else if (t.proto == 58) {
      b.putU16(p, PROTO_ICMPV6_ID, t.port[0]);
      b.putU8(p, PROTO_ICMPV6_TYPE, uint8_t(t.port[1] >> 8));
      b.putU8(p, PROTO_ICMPV6_CODE, uint8_t(t.port[1]));
    } else {
      b.putU16(p, PROTO_SRC_PORT, t.port[0]);
      b.putU16(p, PROTO_DST_PORT, t.port[1]);
    }
  }
  if (t.zone) b.putU16(n, TUPLE_ZONE, t.zone);
}

void parseTuple(const Attr& a, bool net, CtTuple* t) {
  AttrIter it(a, net);
  Attr x;
  while (it.next(&x)) {
    if (x.type == TUPLE_IP) {
      AttrIter ip(x, net);
      Attr y;
      while (ip.next(&y)) {
        int fam = 0;
        // The length has to match the attribute type as well, so an IPv4 attribute holding 16
        // bytes is ignored rather than read as IPv6.
        if ((y.type == IP_V4_SRC && y.len == 4) || (y.type == IP_V6_SRC && y.len == 16)) fam = getAddr(y, &t->src);
        if ((y.type == IP_V4_DST && y.len == 4) || (y.type == IP_V6_DST && y.len == 16)) fam = getAddr(y, &t->dst);
        if (fam) t->family = uint8_t(fam);
      }
    } else if (x.type == TUPLE_PROTO) {
      AttrIter pr(x, net);
      Attr y;
      while (pr.next(&y)) {
        switch (y.type) {
          case PROTO_NUM: t->proto = uint8_t(y.num()); break;
          case PROTO_SRC_PORT:
          case PROTO_ICMP_ID:
          case PROTO_ICMPV6_ID: t->port[0] = uint16_t(y.num()); break;
          case PROTO_DST_PORT: t->port[1] = uint16_t(y.num()); break;
          case PROTO_ICMP_TYPE:
          // Type and code arrive as separate attributes in either order, so each replaces only its
          // own half of port[1].
          case PROTO_ICMPV6_TYPE: t->port[1] = uint16_t((t->port[1] & 0xff) | y.num() << 8); break;
          case PROTO_ICMP_CODE:
          case PROTO_ICMPV6_CODE: t->port[1] = uint16_t((t->port[1] & 0xff00) | (y.num() & 0xff)); break;
        }
      }
    } else if (x.type == TUPLE_ZONE) {
      t->zone = uint16_t(x.num());
    }
  }
}

// Deleting an entry also marks its expectations. They are held through shared_ptr, so other
// holders of the same object see the flag as well. Other state bits stay set, and expects must not
// contain a null pointer.
void markDeleted(CtObject& o) {
  o.state |= kObjDeleted;
  if (o.kind == 1) {
    for (std::shared_ptr<CtExpect>& x : static_cast<CtEntry&>(o).expects) x->state |= kObjDeleted;
  }
}

// k decides how much is written. CT_ORIG_ONLY stops after the original tuple, which is enough to
// name an entry; CT_DELETE leaves out timeout, protocol state and sequence adjustments; only
// CT_NEW adds the master, the NAT ranges and the helper. The id is parsed but never written.
void CtEntry::build(AttrBuilder& b, unsigned k) const {
  buildTuple(b, 0, CTA_TUPLE_ORIG, orig);
  if (k == CT_ORIG_ONLY) {
    b.closeAll();
    return;
  }
  buildTuple(b, 0, CTA_TUPLE_REPLY, reply);
  if (k == CT_NEW) {
    buildTuple(b, 0, CTA_TUPLE_MASTER, master);
    if (orig.ip()) {
      if (snat.flags) buildNat(b, CTA_NAT_SRC, snat, orig.ipv4());
      if (dnat.flags) buildNat(b, CTA_NAT_DST, dnat, orig.ipv4());
    }
  }
  // Different bits are withheld by kind: a status of 0x1bf goes out as 0x03e for CT_NEW and as
  // 0x18f for the others. It is written even when 0.
  b.putU32(0, CTA_STATUS, k == CT_NEW ? status & ~0x181u : status & ~0x30u);
  if (k != CT_DELETE && timeout) b.putU32(0, CTA_TIMEOUT, timeout);
  if (mark) b.putU32(0, CTA_MARK, mark);
  if (secmark) b.putU32(0, CTA_SECMARK, secmark);
  if (k != CT_DELETE) {
    buildProtoInfo(b, *this);
    buildSeqAdj(b, CTA_SEQ_ADJ_ORIG, seqOrig);
    buildSeqAdj(b, CTA_SEQ_ADJ_REPLY, seqReply);
    // Either part alone is enough to open the nest, as putString and putBytes skip whichever is
    // empty.
    if (k == CT_NEW && (!helperName.empty() || !helperData.empty())) {
      unsigned h = b.beginNested(0, CTA_HELP);
      b.putString(h, 1, helperName);
      b.putBytes(h, 2, helperData);
    }
  }
  if (zone) b.putU16(0, CTA_ZONE, zone);
  b.putBytes(0, CTA_LABELS, labels);
  b.putBytes(0, CTA_LABELS_MASK, labelsMask);
  if (!secctx.empty()) {
    unsigned s = b.beginNested(0, CTA_SECCTX);
    b.putString(s, 1, secctx);
  }
  // Nest lengths are filled in on closing, so the last nest would keep its initial length of 4
  // without this call.
  b.closeAll();
}

// Meant for a fresh object: nothing is reset first, and the NAT and sequence flags only gain bits.
// If a plain attribute is repeated, the last one wins. net must match the mode of the builder that
// wrote the bytes.
void CtEntry::parse(const uint8_t* p, size_t n, bool net) {
  AttrIter it(p, n, net);
  Attr a;
  while (it.next(&a)) {
    switch (a.type) {
      case CTA_TUPLE_ORIG: parseTuple(a, net, &orig); break;
      case CTA_TUPLE_REPLY: parseTuple(a, net, &reply); break;
      case CTA_TUPLE_MASTER: parseTuple(a, net, &master); break;
      case CTA_STATUS: status = a.num(); break;
      case CTA_PROTOINFO: parseProtoInfo(a, net, this); break;
      case CTA_HELP: {
        AttrIter h(a, net);
        Attr x;
        while (h.next(&x)) {
          if (x.type == 1) helperName = getString(x);
          // The bytes are copied, so the entry does not depend on the receive buffer afterwards.
          if (x.type == 2) helperData.assign(x.value, x.value + x.len);
        }
        break;
      }
      case CTA_NAT_SRC: parseNat(a, net, &snat); break;
      case CTA_NAT_DST: parseNat(a, net, &dnat); break;
      case CTA_TIMEOUT: timeout = a.num(); break;
      case CTA_MARK: mark = a.num(); break;
      case CTA_ID: id = a.num(); break;
      case CTA_SEQ_ADJ_ORIG: parseSeqAdj(a, net, &seqOrig); break;
      case CTA_SEQ_ADJ_REPLY: parseSeqAdj(a, net, &seqReply); break;
      case CTA_SECMARK: secmark = a.num(); break;
      case CTA_ZONE: zone = uint16_t(a.num()); break;
      case CTA_SECCTX: {
        AttrIter s(a, net);
        Attr x;
        while (s.next(&x)) {
          if (x.type == 1) secctx = getString(x);
        }
        break;
      }
      case CTA_LABELS: labels.assign(a.value, a.value + a.len); break;
      case CTA_LABELS_MASK: labelsMask.assign(a.value, a.value + a.len); break;
      default: break;  // counters, use, timestamps, mark mask and newer types
    }
  }
}

// Apart from CT_ORIG_ONLY, all kinds write the same attributes.
void CtExpect::build(AttrBuilder& b, unsigned k) const {
  buildTuple(b, 0, EXP_TUPLE, tuple);
  if (k == CT_ORIG_ONLY) {
    b.closeAll();
    return;
  }
  buildTuple(b, 0, EXP_MASK, mask);
  buildTuple(b, 0, EXP_MASTER, master);
  // The direction is sent only along with a NAT tuple, because it says nothing without one.
  if (natTuple.ip()) {
    unsigned n = b.beginNested(0, EXP_NAT);
    b.putU32(n, 1, natDir);
    buildTuple(b, n, 2, natTuple);
  }
  // The present bits record what was received, so a value of 0 is still written, unlike the
  // non-zero tests in CtEntry::build. parse must set the same bits.
  if (present & 0x1) b.putU32(0, EXP_TIMEOUT, timeout);
  if (present & 0x2) b.putU16(0, EXP_ZONE, zone);
  if (present & 0x8) b.putU32(0, EXP_FLAGS, flags);
  if (present & 0x10) b.putU32(0, EXP_CLASS, cls);
  b.putString(0, EXP_HELP_NAME, helperName);
  b.putString(0, EXP_FN, fn);
  b.closeAll();
}

void CtExpect::parse(const uint8_t* p, size_t n, bool net) {
  AttrIter it(p, n, net);
  Attr a;
  while (it.next(&a)) {
    switch (a.type) {
      case EXP_MASTER: parseTuple(a, net, &master); break;
      case EXP_TUPLE: parseTuple(a, net, &tuple); break;
      case EXP_MASK: parseTuple(a, net, &mask); break;
      case EXP_TIMEOUT: timeout = a.num(), present |= 0x1; break;
      // The id gets its own bit, 0x4, but build does not write it back.
      case EXP_ID: id = a.num(), present |= 0x4; break;
      case EXP_HELP_NAME: helperName = getString(a); break;
      case EXP_ZONE: zone = uint16_t(a.num()), present |= 0x2; break;
      case EXP_FLAGS: flags = a.num(), present |= 0x8; break;
      case EXP_CLASS: cls = a.num(), present |= 0x10; break;
      case EXP_NAT: {
        AttrIter nat(a, net);
        Attr x;
        while (nat.next(&x)) {
          if (x.type == 1) natDir = x.num();
          if (x.type == 2) parseTuple(x, net, &natTuple);
        }
        break;
      }
      case EXP_FN: fn = getString(a); break;
      default: break;
    }
  }
}

}  // namespace vrrp
