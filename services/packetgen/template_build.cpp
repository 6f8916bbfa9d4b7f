// The raw template a structured template generates: the header bytes and
// their hex text (grouped per field), the header offsets, the random bytes
// of MAC masks and IPv6 prefixes, the random ranges of ranged fields, and
// the payload, footer and port settings.
#include "core/iostream.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/hex2raw.h"
#include "services/packetgen/packet_template.h"

namespace pgen {

namespace {

const uint32_t NONE = 0xffffffffu;

class HeaderWriter {
 public:
  explicit HeaderWriter(RawPacketTemplate& g) : g_(g) {}

  unsigned size() const { return size_; }
  // Appends bytes as one group of the text.
  void group(const unsigned char* b, unsigned n) {
    if (!n) return;
    if (!g_.headerText.empty()) g_.headerText += " ";
    for (unsigned i = 0; i < n; ++i) g_.headerText += zl::str("%02x", b[i]);
    size_ += n;
  }
  // Appends n bytes whose text is given as it is.
  void groupText(const string& text, unsigned n) {
    if (!n) return;
    if (!g_.headerText.empty()) g_.headerText += " ";
    g_.headerText += text;
    size_ += n;
  }
  void num(uint64_t v, unsigned width) {
    unsigned char b[8];
    for (unsigned i = 0; i < width; ++i) b[i] = (unsigned char)(v >> (8 * (width - 1 - i)));
    group(b, width);
  }
  // A field of `width` bytes from a lower and an upper value: a random
  // range of its width when they differ.
  void ranged(uint64_t lo, uint64_t hi, unsigned width) {
    if (lo != hi) {
      RandomRange r;
      r.offset = size_;
      r.width = width * 8;
      r.from = uint32_t(lo);
      r.to = uint32_t(hi);
      cout << "add random range " << r.offset << " " << r.width << " " << r.from << " " << r.to << endl;
      g_.ranges.push_back(r);
    }
    num(lo, width);
  }
  void random(unsigned offset, unsigned mask) {
    g_.randomOffsets.push_back(offset);
    g_.randomMasks.push_back(mask);
  }

 private:
  RawPacketTemplate& g_;
  unsigned size_ = 0;
};

void writeMac(HeaderWriter& w, uint64_t mac, uint64_t mask) {
  for (unsigned i = 0; i < 6; ++i) {
    unsigned char keep = (unsigned char)(mask >> (8 * (5 - i)));
    if (keep != 0xff) w.random(w.size() + i, (unsigned char)~keep);
  }
  w.num(mac, 6);
}

void writeAddr6(HeaderWriter& w, const IPAddr6& a, unsigned prefix) {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned covered = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
    if (covered < 8) w.random(w.size() + i, 0xffu >> covered);
  }
  w.group(a.b, 16);
}

}  // namespace

void buildPacketTemplate(PacketTemplate& t) {
  RawPacketTemplate& g = *t.gen;
  g.title = t.title;
  g.comment = t.comment;
  g.headerText.clear();
  g.header.clear();
  g.randomOffsets.clear();
  g.randomMasks.clear();
  g.ranges.clear();
  g.ip4.clear();
  g.ip6.clear();
  g.udp.clear();
  g.udpCsum.clear();
  g.tcp.clear();
  g.fill = t.fill;
  g.fillByte = t.fillByte;
  g.footer = t.footer;
  g.footerCsumFrom = t.footerCsumFrom;
  g.port = NONE;
  g.portSet = false;
  if (t.ifaceSet && t.dynPort != NONE) {
    g.port = t.dynPort;
    g.portSet = true;
  }
  if (t.portSet) {
    g.port = t.port;
    g.portSet = true;
  }
  if (t.effPort != NONE) {
    g.port = t.effPort;
    g.portSet = true;
  }

  HeaderWriter w(g);
  unsigned occ[K_KINDS] = {};
  for (uint32_t kind : t.stack) {
    if (kind >= K_KINDS) continue;
    unsigned n = occ[kind]++;
    switch (kind) {
      case K_MAC:
        writeMac(w, t.value(MAC_DST, n), t.macMask(MAC_DST, n));
        writeMac(w, t.value(MAC_SRC, n), t.macMask(MAC_SRC, n));
        w.num(t.value(MAC_TYPE, n), 2);
        break;
      case K_VLAN:
        w.num((t.value(VLAN_PRIO, n) & 7) << 13 | (t.value(VLAN_ID, n) & 0xfff), 2);
        w.num(t.value(VLAN_TYPE, n), 2);
        break;
      case K_IP: {
        g.ip4.push_back(w.size());
        unsigned char b[12] = {0x45,
                               (unsigned char)t.value(IP4_TOS, n),
                               0,
                               0,
                               (unsigned char)(t.value(IP4_IDENT, n) >> 8),
                               (unsigned char)t.value(IP4_IDENT, n),
                               (unsigned char)(t.value(IP4_FRAG, n) >> 8),
                               (unsigned char)t.value(IP4_FRAG, n),
                               (unsigned char)t.value(IP4_TTL, n),
                               (unsigned char)t.value(IP4_PROTO, n),
                               0,
                               0};
        w.group(b, sizeof b);
        w.ranged(t.value(IP4_SRC, n), t.upper(IP4_SRC, n), 4);
        w.ranged(t.value(IP4_DST, n), t.upper(IP4_DST, n), 4);
        break;
      }
      case K_UDP: {
        g.udp.push_back(w.size());
        w.ranged(t.value(UDP_SRC, n), t.upper(UDP_SRC, n), 2);
        w.ranged(t.value(UDP_DST, n), t.upper(UDP_DST, n), 2);
        uint64_t csum = t.value(UDP_CSUM, n);
        // 0x10000 asks for the computed checksum.
        g.udpCsum.push_back(csum == 0x10000);
        w.num(csum == 0x10000 ? 0 : csum & 0xffff, 4);
        break;
      }
      case K_RAW: {
        string hex = t.rawHex(n);
        vector<unsigned char> bytes = zl::hex2raw(hex);
        w.groupText(hex, unsigned(bytes.size()));
        break;
      }
      case K_IPV6: {
        g.ip6.push_back(w.size());
        uint32_t word = 6u << 28 | uint32_t(t.value(V6_TC, n) & 0xff) << 20 | uint32_t(t.value(V6_FLOW, n) & 0xfffff);
        unsigned char b[8] = {(unsigned char)(word >> 24), (unsigned char)(word >> 16), (unsigned char)(word >> 8),
                              (unsigned char)word, 0, 0, (unsigned char)t.value(V6_NH, n),
                              (unsigned char)t.value(V6_HOP, n)};
        w.group(b, sizeof b);
        writeAddr6(w, t.value6(V6_SRC, n), t.prefix6(V6_SRC, n));
        writeAddr6(w, t.value6(V6_DST, n), t.prefix6(V6_DST, n));
        break;
      }
      case K_TCP: {
        g.tcp.push_back(w.size());
        w.ranged(t.value(TCP_SRC, n), t.upper(TCP_SRC, n), 2);
        w.ranged(t.value(TCP_DST, n), t.upper(TCP_DST, n), 2);
        w.ranged(t.value(TCP_SEQ, n), t.upper(TCP_SEQ, n), 4);
        w.ranged(t.value(TCP_ACK, n), t.upper(TCP_ACK, n), 4);
        uint64_t flags = t.value(TCP_FLAGS, n), win = t.value(TCP_WIN, n), urg = t.value(TCP_URG, n);
        unsigned char b[8] = {(unsigned char)((t.value(TCP_DOFF, n) & 0xf) << 4 | ((flags >> 8) & 0xf)),
                              (unsigned char)flags,
                              (unsigned char)(win >> 8),
                              (unsigned char)win,
                              0,
                              0,
                              (unsigned char)(urg >> 8),
                              (unsigned char)urg};
        w.group(b, sizeof b);
        break;
      }
    }
  }
  for (size_t i = 0; i < t.randomOffsets.size() && i < t.randomMasks.size(); ++i) {
    g.randomOffsets.push_back(t.randomOffsets[i]);
    g.randomMasks.push_back(t.randomMasks[i]);
  }
  for (const RandomRange& r : t.ranges) g.ranges.push_back(r);
}

}  // namespace pgen
