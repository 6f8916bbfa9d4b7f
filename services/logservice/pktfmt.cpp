// Packet-log record to text. See pktfmt.h for the record layout.
#include "services/logservice/pktfmt.h"

#include <string.h>

#include "core/addr.h"
#include "platform/qmsg/format.h"

namespace logsvc {
namespace {

// Copies the bytes because records carry no promise of alignment; the value is in host byte order,
// while be16() reads network order.
unsigned rd32(const unsigned char* p) {
  unsigned v;
  memcpy(&v, p, 4);
  return v;
}
unsigned be16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

string ip4Str(const unsigned char* p) {
  IPAddr a;
  memcpy(&a.addr, p, 4);
  return a.str();
}
string ip6Str(const unsigned char* p) {
  IPAddr6 a;
  memcpy(a.b, p, 16);
  return a.str(false);
}

void appendMac(string& out, const char* label, const unsigned char* m) {
  zl::appendf(out, "%s %02x:%02x:%02x:%02x:%02x:%02x, ", label, m[0], m[1], m[2], m[3], m[4], m[5]);
}

void appendIf(string& out, const PacketNames& names, unsigned index) {
  string name;
  if (names.ifName(index, name))
    out += name;
  else
    zl::appendf(out, "(unknown %u)", index);
}

// The index is the bit number in the record's state word: 0x6 has bits 1 and 2 set and prints
// "established,related".
const char* const kStateNames[] = {"invalid", "established", "related", "new", "???",
                                   "???",     "snat",        "dnat",    "untracked"};

// The transport part of an IP packet: protocol name, flags or type, ports.
struct Transport {
  // Set only when a complete enough TCP or UDP header was read; it decides whether the address and
  // NAT parts show ports.
  bool ports = false;
  unsigned sport = 0, dport = 0;
};

// TCP: " (SYN,ACK)" and the ports, or " (incomplete header)".
void tcpPart(string& out, const unsigned char* h, unsigned avail, Transport& t) {
  out += "TCP";
  // 20 bytes is the shortest TCP header. With less, the ports are left out even if their bytes
  // were captured.
  if (avail < 20) {
    out += " (incomplete header)";
    return;
  }
  // The table order is the print order, so 0x12 gives "SYN,ACK" although ACK is the higher bit.
  static const struct {
    unsigned char bit;
    const char* name;
  } flags[] = {{0x02, "SYN"}, {0x10, "ACK"}, {0x04, "RST"}, {0x01, "FIN"}, {0x08, "PSH"}, {0x20, "URG"}};
  out += " (";
  bool first = true;
  for (const auto& f : flags) {
    if (!(h[13] & f.bit)) continue;
    if (!first) out += ',';
    out += f.name;
    first = false;
  }
  out += ')';
  t.ports = true;
  t.sport = be16(h);
  t.dport = be16(h + 2);
}

void udpPart(string& out, const char* name, const unsigned char* h, unsigned avail, Transport& t) {
  out += name;
  if (avail < 8) {
    out += " (incomplete header)";
    return;
  }
  t.ports = true;
  t.sport = be16(h);
  t.dport = be16(h + 2);
}

void icmpPart(string& out, const unsigned char* h, unsigned avail) {
  out += "ICMP";
  if (avail < 8)
    out += " (incomplete header)";
  else
    zl::appendf(out, " (type %u, code %u)", h[0], h[1]);
}

// One side of the NAT note: the address before and after translation.
void natPair(string& out, const unsigned char* a1, unsigned p1, const unsigned char* a2, unsigned p2,
             bool ports) {
  // An unchanged side is printed once, as A:1000, and a changed one as (A:1000->B:2000). Without
  // ports only the addresses are compared and shown.
  bool same = memcmp(a1, a2, 16) == 0;
  if (ports) {
    if (same && p1 == p2)
      zl::appendf(out, "%s:%u", ip4Str(a1).c_str(), p1);
    else
      zl::appendf(out, "(%s:%u->%s:%u)", ip4Str(a1).c_str(), p1, ip4Str(a2).c_str(), p2);
  } else if (!same) {
    zl::appendf(out, "(%s->%s)", ip4Str(a1).c_str(), ip4Str(a2).c_str());
  } else {
    out += ip4Str(a1);
  }
}

// IPv4. False when the line ends without a length (broken header).
bool ipv4Part(string& out, const unsigned char* rec, const unsigned char* ip, unsigned cap,
              unsigned& totalLen) {
  // The header length counts 32-bit words, so 5 means the minimum of 20 bytes. The capture size is
  // tested before the first byte is read.
  unsigned ihl = cap >= 1 ? ip[0] & 0x0f : 0;
  if (cap < 20 || ihl < 5) {
    out += "invalid ipv4 packet";
    return false;
  }
  unsigned hl = ihl * 4;
  totalLen = be16(ip + 2);
  unsigned proto = ip[9];
  // The low 13 bits are the fragment offset. A non-zero offset means the payload is not the start
  // of the transport header, so only the protocol name is printed.
  bool laterFrag = (be16(ip + 6) & 0x1fff) != 0;
  // Payload bytes that are both declared and captured.
  unsigned declared = totalLen > hl ? totalLen - hl : 0;
  // With a total length of 1500, a 20-byte header and 60 bytes captured, 1480 are declared but 40
  // captured, so 40 may be read. Padding after the declared length is left out in the same way.
  unsigned captured = cap > hl ? cap - hl : 0;
  unsigned avail = declared < captured ? declared : captured;
  // With long options this may point past the capture; avail is then 0 and the transport parts
  // read nothing.
  const unsigned char* th = ip + hl;

  Transport t;
  switch (proto) {
    case 1:
      if (laterFrag)
        out += "ICMP";
      else
        icmpPart(out, th, avail);
      break;
    case 6:
      if (laterFrag)
        out += "TCP";
      else
        tcpPart(out, th, avail, t);
      break;
    case 17:
    case 136: {
      const char* name = proto == 17 ? "UDP" : "UDPLITE";
      if (laterFrag)
        out += name;
      else
        udpPart(out, name, th, avail, t);
      break;
    }
    default:
      zl::appendf(out, "%u", proto);
  }

  string src = ip4Str(ip + 12), dst = ip4Str(ip + 16);
  if (t.ports)
    zl::appendf(out, ", %s:%u->%s:%u", src.c_str(), t.sport, dst.c_str(), t.dport);
  else
    zl::appendf(out, ", %s->%s", src.c_str(), dst.c_str());

  if (rec[84]) {
    const unsigned char *s2 = rec + 88, *s1 = rec + 104, *d2 = rec + 120, *d1 = rec + 136;
    unsigned ps1 = 0, ps2 = 0, pd1 = 0, pd2 = 0;
    // Without ports in the line all four stay 0, so the comparison below rests on the addresses
    // alone.
    if (t.ports) {
      ps1 = be16(rec + 152);
      ps2 = be16(rec + 154);
      pd1 = be16(rec + 156);
      pd2 = be16(rec + 158);
    }
    // The note appears only if translation changed something; for example, a changed source reads
    // ", NAT (A:1000->B:2000)->C:80".
    if (memcmp(s1, s2, 4) != 0 || ps1 != ps2 || memcmp(d1, d2, 4) != 0 || pd1 != pd2) {
      out += ", NAT ";
      natPair(out, s1, ps1, s2, ps2, t.ports);
      out += "->";
      natPair(out, d1, pd1, d2, pd2, t.ports);
    }
  }
  return true;
}

// Finds the transport header of an IPv6 packet by walking the extension
// headers within the `end` bytes. Returns the protocol or -1; `off` gets its
// offset, `laterFrag` tells that no transport header follows.
int ipv6FindHdr(const unsigned char* ip, unsigned end, unsigned& off, bool& laterFrag) {
  // The caller has checked for the 40 bytes of the fixed header, so this read and the starting
  // offset are in range.
  unsigned next = ip[6];
  off = 40;
  laterFrag = false;
  for (;;) {
    switch (next) {
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 51:   // authentication
      case 44: {  // fragment
        // Each header handled here takes at least 8 bytes, so this test covers the fields read
        // below, and the offset grows on every round until the walk ends.
        if (off + 8 > end) return -1;
        const unsigned char* h = ip + off;
        unsigned len;
        if (next == 44) {
          len = 8;
          // The upper 13 bits are the fragment offset; the first fragment has 0 there and the walk
          // goes on behind its header.
          if (be16(h + 2) & 0xfff8) {
            // A later fragment: the protocol is known, its header is not here.
            laterFrag = true;
            return h[0] == 59 ? -1 : h[0];
          }
        } else if (next == 51) {
          // The authentication header counts 4-byte words less two: a length field of 4 means 24
          // bytes.
          len = (h[1] + 2u) * 4;
        } else {
          // These headers count 8-byte units beyond the first: a length field of 1 means 16 bytes.
          len = (h[1] + 1u) * 8;
        }
        next = h[0];
        off += len;
        if (off > end) return -1;
        break;
      }
      case 59:  // no next header
        return -1;
      default:
        return int(next);
    }
  }
}

// IPv6. False when the line ends without a length.
bool ipv6Part(string& out, const unsigned char* ip, unsigned cap, unsigned& payloadLen) {
  if (cap < 40) {
    out += "invalid ipv6 packet";
    return false;
  }
  // This excludes the 40-byte header, whereas the IPv4 total length includes its header. An empty
  // UDP datagram is therefore logged with len 8 here and len 28 over IPv4.
  payloadLen = be16(ip + 4);
  // Bounds the walk by both the declared and the captured size: payload 20 with 86 bytes captured
  // ends at 60, so trailing padding is not taken for headers.
  unsigned end = 40 + payloadLen < cap ? 40 + payloadLen : cap;
  unsigned off = 0;
  bool laterFrag = false;
  int proto = ipv6FindHdr(ip, end, off, laterFrag);
  unsigned avail = off < end ? end - off : 0;
  const unsigned char* th = ip + off;

  Transport t;
  // A broken extension chain still gets its addresses and length, because the fixed header was
  // complete; only a capture under 40 bytes ends the line early.
  if (proto < 0) {
    out += "invalid ipv6 packet";
  } else if (proto == 6) {
    if (laterFrag)
      out += "TCP";
    else
      tcpPart(out, th, avail, t);
  } else if (proto == 17) {
    if (laterFrag)
      out += "UDP";
    else
      udpPart(out, "UDP", th, avail, t);
  } else if (proto == 58) {
    if (laterFrag)
      out += "ICMP";
    else
      icmpPart(out, th, avail);
  } else {
    zl::appendf(out, "%d", proto);
  }

  string src = ip6Str(ip + 8), dst = ip6Str(ip + 24);
  if (t.ports)
    zl::appendf(out, ", [%s]:%u->[%s]:%u", src.c_str(), t.sport, dst.c_str(), t.dport);
  else
    zl::appendf(out, ", %s->%s", src.c_str(), dst.c_str());
  return true;
}

}  // namespace

// False only for a record shorter than the fixed header. A damaged packet still returns true, with
// the line holding what could be told up to that point.
bool formatPacketRecord(const unsigned char* rec, unsigned len, const PacketNames& names, string& out) {
  out.clear();
  if (len < PKT_HEADER_LEN) return false;

  const char* prefix = reinterpret_cast<const char*>(rec + 28);
  // The prefix may fill all 32 bytes without a terminator, so the length is bounded; the next
  // byte, at 60, is already the packet kind.
  out.append(prefix, unsigned(strnlen(prefix, 32)));
  if (!out.empty()) out += ": ";

  int inPort, outPort;
  memcpy(&inPort, rec + 68, 4);
  memcpy(&outPort, rec + 72, 4);
  out += "in:";
  appendIf(out, names, rd32(rec + 16));
  // A port of -1 means there is none to show; otherwise its name follows in brackets, as in
  // in:br0(eth1).
  if (inPort != -1) {
    out += '(';
    appendIf(out, names, unsigned(inPort));
    out += ')';
  }
  out += " out:";
  appendIf(out, names, rd32(rec + 20));
  if (outPort != -1) {
    out += '(';
    appendIf(out, names, unsigned(outPort));
    out += ')';
  }
  out += ", ";

  string name;
  // The packet mark is bits 12 to 23 of this word, so 0x5000 is mark 5. The connection mark below
  // uses its whole word.
  unsigned mark = (rd32(rec + 76) >> 12) & 0xfff;
  if (mark) {
    if (names.packetMarkName(mark, name))
      zl::appendf(out, "packet-mark:%s ", name.c_str());
    else
      zl::appendf(out, "packet-mark:(%u) ", mark);
  }
  unsigned cmark = rd32(rec + 160);
  if (cmark) {
    if (names.connMarkName(cmark, name))
      zl::appendf(out, "connection-mark:%s ", name.c_str());
    else
      zl::appendf(out, "connection-mark:(%u) ", cmark);
  }
  unsigned state = rd32(rec + 80);
  if (state) {
    out += "connection-state:";
    bool first = true;
    for (unsigned b = 0; b < sizeof(kStateNames) / sizeof(kStateNames[0]); ++b) {
      if (!(state & (1u << b))) continue;
      if (!first) out += ',';
      out += kStateNames[b];
      first = false;
    }
    out += ' ';
  }

  const unsigned char* pkt = rec + PKT_HEADER_LEN;
  unsigned cap = len - PKT_HEADER_LEN;
  // Kind 0 means the captured bytes begin with an Ethernet header. For other kinds they begin with
  // the IP header, 1 being IPv4 and the rest taken as IPv6, and the source MAC comes from the
  // record itself.
  unsigned kind = rec[60];
  bool v4;
  if (kind == 0) {
    if (cap < 14) {
      out += "invalid ethernet header";
      return true;
    }
    appendMac(out, "src-mac", pkt + 6);
    appendMac(out, "dst-mac", pkt);
    unsigned type = be16(pkt + 12);
    unsigned hdr = 14;
    // One VLAN tag is unwrapped, moving the real type 4 bytes on. A tag value of 0x6064 gives
    // vlan-id 100 and vlan-prio 3. A second tag is printed as the eth-proto and ends the line.
    if (type == 0x8100 || type == 0x88a8) {
      if (cap < 18) {
        out += "invalid ethernet header";
        return true;
      }
      unsigned tci = be16(pkt + 14);
      zl::appendf(out, "vlan-id %u, vlan-prio %u, ", tci & 0xfff, tci >> 13);
      type = be16(pkt + 16);
      hdr = 18;
    }
    zl::appendf(out, "eth-proto %04x", type);
    // Other protocols end the line here, without priority or length.
    if (type != 0x0800 && type != 0x86dd) return true;
    out += ", ";
    v4 = type == 0x0800;
    pkt += hdr;
    cap -= hdr;
  } else {
    const unsigned char* mac = rec + 61;
    static const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(mac, zero, 6) != 0) appendMac(out, "src-mac", mac);
    out += "proto ";
    v4 = kind == 1;
  }

  unsigned ipLen = 0;
  bool ok = v4 ? ipv4Part(out, rec, pkt, cap, ipLen) : ipv6Part(out, pkt, cap, ipLen);
  if (!ok) return true;

  // The low half is printed before the arrow and the high half after it: 0x00050001 reads "prio
  // 1->5".
  unsigned prio = rd32(rec + 24);
  if (prio) zl::appendf(out, ", prio %u->%u", prio & 0xffff, prio >> 16);
  zl::appendf(out, ", len %u", ipLen);
  return true;
}

void walkPacketDatagram(const unsigned char* data, unsigned len,
                        const function<void(const unsigned char*, unsigned)>& onRecord) {
  unsigned pos = 0;
  // pos never passes len, because a step is checked against the rest first, so the unsigned
  // subtraction cannot wrap.
  while (len - pos > 15) {
    unsigned rlen = rd32(data + pos);
    // A length that is too small or runs past the data leaves no way to find the next record, so
    // the rest of the datagram is given up.
    if (rlen < 16 || rlen > len - pos) return;
    onRecord(data + pos, rlen);
    // Records start on 4-byte boundaries: a length of 205 moves on by 208. The record has been
    // handed over by now, so a last one without its padding bytes is still logged.
    unsigned step = (rlen + 3) & ~3u;
    if (step > len - pos || step < rlen) return;
    pos += step;
  }
}

}  // namespace logsvc
