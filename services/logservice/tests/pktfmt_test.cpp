// Packet-log formatter: crafted records against the expected lines.
#include "services/logservice/pktfmt.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "services/logservice/tests/pktrec.h"

using namespace pktrec;

namespace {

// Stands in for the service's name tables. A number missing here makes the formatter print the
// number itself, "(unknown 99)" for an interface and "(77)" for a mark.
class Names : public logsvc::PacketNames {
 public:
  // There is no entry for 0, which is why records that leave out unset are expected to print
  // "out:(unknown 0)".
  std::map<unsigned, std::string> ifs{{1, "ether1"}, {2, "ether2"}, {3, "bridge1"}, {7, "wlan1"}};
  std::map<unsigned, std::string> marks{{5, "voip"}};
  std::map<unsigned, std::string> cmarks{{9, "guests"}};

  // On a miss, out is left as it was and only the return value tells the caller.
  static bool find(const std::map<unsigned, std::string>& m, unsigned k, string& out) {
    auto it = m.find(k);
    if (it == m.end()) return false;
    out = it->second.c_str();
    return true;
  }
  bool ifName(unsigned i, string& n) const override { return find(ifs, i, n); }
  bool packetMarkName(unsigned m, string& n) const override { return find(marks, m, n); }
  bool connMarkName(unsigned m, string& n) const override { return find(cmarks, m, n); }
};

// Formats from a heap copy of exactly the record's size, so that a read past
// the record shows under the address sanitizer.
std::string fmt(const Bytes& rec, size_t cut = 0) {
  // The cut takes bytes off the end but leaves the length fields inside the packet alone, so the
  // expected len stays that of the full packet.
  size_t n = rec.size() - cut;
  std::vector<unsigned char> exact(rec.begin(), rec.begin() + n);
  Names names;
  string line;
  // A refused record gets a text of its own, so that it cannot be mistaken for an empty line.
  if (!logsvc::formatPacketRecord(exact.data(), unsigned(n), names, line)) return "<none>";
  return line.c_str();
}

const unsigned char kMacA[6] = {0x00, 0x0c, 0x42, 0x01, 0x02, 0x03};
const unsigned char kMacB[6] = {0xd4, 0xca, 0x6d, 0xaa, 0xbb, 0xcc};

// The kind says how the packet bytes begin: 0 with an Ethernet header, 1 with an IPv4 header, 2
// with an IPv6 header.
Header hdr(unsigned char kind = 1) {
  Header h;
  h.in = 1;
  h.kind = kind;
  return h;
}

struct Case {
  const char* name;
  Bytes rec;
  size_t cut;  // bytes of the packet not captured
  std::string want;
};

// The len at the end of a line is the IPv4 total length, header included, but for IPv6 only the
// payload length. A bare 20-byte TCP header thus gives 40 over IPv4 and 20 over IPv6.
std::vector<Case> cases() {
  std::vector<Case> v;
  {
    Header h = hdr();
    h.prefix = "ssh";
    v.push_back({"tcp syn", record(h, ipv4("10.0.0.2", "10.0.0.1", 6, tcp(40000, 22, 0x02, 40))), 0,
                 "ssh: in:ether1 out:(unknown 0), proto TCP (SYN), 10.0.0.2:40000->10.0.0.1:22, len 60"});
  }
  // 0x3f sets the six low flag bits. The names follow the formatter's own order, not the bit
  // order, in which FIN would come first.
  v.push_back({"tcp flags in fixed order",
               record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2, 0x3f))), 0,
               "in:ether1 out:(unknown 0), proto TCP (SYN,ACK,RST,FIN,PSH,URG), 10.0.0.2:1->10.0.0.1:2, len 40"});
  v.push_back({"udp", record(hdr(), ipv4("192.168.88.10", "8.8.8.8", 17, udp(5353, 53, 12))), 0,
               "in:ether1 out:(unknown 0), proto UDP, 192.168.88.10:5353->8.8.8.8:53, len 40"});
  v.push_back({"udplite", record(hdr(), ipv4("1.1.1.1", "2.2.2.2", 136, udp(7, 9))), 0,
               "in:ether1 out:(unknown 0), proto UDPLITE, 1.1.1.1:7->2.2.2.2:9, len 28"});
  // The offset 185 counts units of 8 bytes. Such a fragment carries no UDP header, so its first
  // bytes must not be printed as ports.
  v.push_back({"later udp fragment", record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 17, udp(1, 2, 100), 185)), 0,
               "in:ether1 out:(unknown 0), proto UDP, 10.0.0.2->10.0.0.1, len 128"});
  v.push_back({"icmp echo", record(hdr(), ipv4("10.0.0.1", "10.0.0.2", 1, icmp(8, 0, 56))), 0,
               "in:ether1 out:(unknown 0), proto ICMP (type 8, code 0), 10.0.0.1->10.0.0.2, len 84"});
  v.push_back({"other protocol", record(hdr(), ipv4("10.0.0.1", "10.0.0.2", 47, Bytes(4))), 0,
               "in:ether1 out:(unknown 0), proto 47, 10.0.0.1->10.0.0.2, len 24"});
  {
    Header h = hdr(0);
    // ether() takes the destination address first. In the tag 0x6005 the top three bits are
    // priority 3 and the low twelve are VLAN 5; eth-proto then shows the type behind the tag.
    Bytes f = ether(kMacB, kMacA, {0x8100, 0x6005, 0x0800}, ipv4("10.0.0.1", "10.0.0.2", 1, icmp(0, 0)));
    v.push_back({"vlan ethernet", record(h, f), 0,
                 "in:ether1 out:(unknown 0), src-mac 00:0c:42:01:02:03, dst-mac d4:ca:6d:aa:bb:cc, "
                 "vlan-id 5, vlan-prio 3, eth-proto 0800, ICMP (type 0, code 0), 10.0.0.1->10.0.0.2, len 28"});
  }
  // Only IP is decoded inside a frame, so an ARP line ends after eth-proto, without addresses or
  // len.
  v.push_back({"arp", record(hdr(0), ether(kMacB, kMacA, {0x0806}, Bytes(28))), 0,
               "in:ether1 out:(unknown 0), src-mac 00:0c:42:01:02:03, dst-mac d4:ca:6d:aa:bb:cc, eth-proto 0806"});
  {
    // IPv6 UDP behind a hop-by-hop header (8 bytes, next header UDP).
    Bytes rest = {17, 0, 0, 0, 0, 0, 0, 0};
    // The length is 8 bytes of extension header plus 12 of UDP, so 20. IPv6 addresses get brackets
    // only when a port follows.
    Bytes u = udp(5353, 5353, 4);
    rest.insert(rest.end(), u.begin(), u.end());
    v.push_back({"ipv6 udp after hop-by-hop", record(hdr(2), ipv6("fe80::1", "ff02::fb", 0, rest)), 0,
                 "in:ether1 out:(unknown 0), proto UDP, [fe80::1]:5353->[ff02::fb]:5353, len 20"});
  }
  v.push_back({"ipv6 tcp", record(hdr(2), ipv6("2001:db8::2", "2001:db8::1", 6, tcp(50000, 443, 0x12))), 0,
               "in:ether1 out:(unknown 0), proto TCP (SYN,ACK), [2001:db8::2]:50000->[2001:db8::1]:443, len 20"});
  v.push_back({"icmpv6", record(hdr(2), ipv6("2001:db8::2", "2001:db8::1", 58, icmp(128, 0, 8))), 0,
               "in:ether1 out:(unknown 0), proto ICMP (type 128, code 0), 2001:db8::2->2001:db8::1, len 16"});
  v.push_back({"ipv6 in ethernet",
               record(hdr(0), ether(kMacB, kMacA, {0x86dd}, ipv6("::1", "::2", 17, udp(1, 2)))), 0,
               "in:ether1 out:(unknown 0), src-mac 00:0c:42:01:02:03, dst-mac d4:ca:6d:aa:bb:cc, eth-proto 86dd, "
               "UDP, [::1]:1->[::2]:2, len 8"});
  // Next header 59 means that nothing follows. The fixed header was readable, so the addresses and
  // len are still printed after the invalid note.
  v.push_back({"ipv6 no next header", record(hdr(2), ipv6("::1", "::2", 59, Bytes())), 0,
               "in:ether1 out:(unknown 0), proto invalid ipv6 packet, ::1->::2, len 0"});
  {
    Header h = hdr();
    memcpy(h.mac, kMacA, 6);
    h.out = 2;
    h.in = 3;
    // The port is printed in parentheses behind its interface, giving bridge1(wlan1).
    h.inPort = 7;
    // The low half is printed first and the high half second, so this reads "prio 1->3".
    h.prio = 0x00030001;
    h.markWord = 5 << 12;
    h.connMark = 9;
    // Bits 1, 6 and 8 print as established, snat and untracked, in rising bit order.
    h.state = (1 << 1) | (1 << 6) | (1 << 8);
    v.push_back({"names, marks, state, mac, prio", record(h, ipv4("10.0.0.2", "10.0.0.1", 17, udp(1, 2))), 0,
                 "in:bridge1(wlan1) out:ether2, packet-mark:voip connection-mark:guests "
                 "connection-state:established,snat,untracked src-mac 00:0c:42:01:02:03, "
                 "proto UDP, 10.0.0.2:1->10.0.0.1:2, prio 1->3, len 28"});
  }
  {
    Header h = hdr();
    h.out = 99;
    h.outPort = 98;
    // 77 is 0x4d, so the word is 0xf004dfff. Without masking off the top bits the shift would give
    // 983117 instead of 77.
    h.markWord = 77u << 12 | 0xf0000fffu;  // only bits 12..23 count
    h.connMark = 4;
    v.push_back({"unnamed marks and interfaces", record(h, ipv4("10.0.0.2", "10.0.0.1", 47, Bytes())), 0,
                 "in:ether1 out:(unknown 99)((unknown 98)), packet-mark:(77) connection-mark:(4) "
                 "proto 47, 10.0.0.2->10.0.0.1, len 20"});
  }
  {
    Header h = hdr();
    h.nat = true;
    // Each pair is the address before and after translation. Only the source pair differs, so only
    // it is printed in parentheses with an arrow; the destination appears once.
    h.s1 = "10.0.0.2", h.s2 = "198.51.100.7", h.d1 = "8.8.8.8", h.d2 = "8.8.8.8";
    h.ps1 = 40000, h.ps2 = 61000, h.pd1 = 53, h.pd2 = 53;
    v.push_back({"source nat with ports", record(h, ipv4("10.0.0.2", "8.8.8.8", 17, udp(40000, 53))), 0,
                 "in:ether1 out:(unknown 0), proto UDP, 10.0.0.2:40000->8.8.8.8:53, "
                 "NAT (10.0.0.2:40000->198.51.100.7:61000)->8.8.8.8:53, len 28"});
  }
  {
    Header h = hdr();
    h.nat = true;
    // ICMP has no ports, so the differing ps1 and ps2 below must not make the unchanged source
    // look translated.
    h.s1 = h.s2 = "10.0.0.2";
    h.d1 = "203.0.113.1", h.d2 = "192.168.1.5";
    h.ps1 = 1, h.ps2 = 2;  // ports count as 0 without a transport header
    v.push_back({"destination nat without ports", record(h, ipv4("10.0.0.2", "203.0.113.1", 1, icmp(8, 0))), 0,
                 "in:ether1 out:(unknown 0), proto ICMP (type 8, code 0), 10.0.0.2->203.0.113.1, "
                 "NAT 10.0.0.2->(203.0.113.1->192.168.1.5), len 28"});
  }
  {
    Header h = hdr();
    h.nat = true;
    h.s1 = h.s2 = "10.0.0.2";
    // Both pairs are equal in address and port, so the NAT part is left out although the flag is
    // set.
    h.d1 = h.d2 = "10.0.0.1";
    h.ps1 = h.ps2 = 5;
    v.push_back({"nat flag without change", record(h, ipv4("10.0.0.2", "10.0.0.1", 17, udp(5, 6))), 0,
                 "in:ether1 out:(unknown 0), proto UDP, 10.0.0.2:5->10.0.0.1:6, len 28"});
  }
  // Captures cut short and broken headers.
  v.push_back({"tcp header cut by the capture", record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2, 2, 40))),
               30, "in:ether1 out:(unknown 0), proto TCP (incomplete header), 10.0.0.2->10.0.0.1, len 60"});
  // Three of the eight UDP header bytes remain, so no port is printed, not even the source port
  // that was captured whole.
  v.push_back({"udp header cut by the capture", record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 17, udp(1, 2))), 5,
               "in:ether1 out:(unknown 0), proto UDP (incomplete header), 10.0.0.2->10.0.0.1, len 28"});
  // Of 84 bytes 24 remain, 20 of IPv4 and 4 of ICMP. Type and code are among them, yet the header
  // counts as incomplete.
  v.push_back({"icmp cut by the capture", record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 1, icmp(8, 0, 56))), 60,
               "in:ether1 out:(unknown 0), proto ICMP (incomplete header), 10.0.0.2->10.0.0.1, len 84"});
  v.push_back({"total length shorter than the capture",
               [] {
                 Bytes p = ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2, 2));
                 // Offset 2 is the IPv4 total length. The whole TCP header is in the record, but
                 // the formatter must not read past the length the packet declares.
                 put16(p, 2, 30);  // declares only 10 payload bytes
                 return record(hdr(), p);
               }(),
               0, "in:ether1 out:(unknown 0), proto TCP (incomplete header), 10.0.0.2->10.0.0.1, len 30"});
  // A header length of 15 words is 60 bytes, while only 80 - 60 = 20 were captured. The addresses
  // lie in those 20 and are still printed.
  v.push_back({"options longer than the capture",
               record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2, 2), 0, 15)), 60,
               "in:ether1 out:(unknown 0), proto TCP (incomplete header), 10.0.0.2->10.0.0.1, len 80"});
  // Four words are 16 bytes, less than the smallest IPv4 header of 20, so not even the addresses
  // are printed.
  v.push_back({"ihl below five", record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2, 2), 0, 4)), 0,
               "in:ether1 out:(unknown 0), proto invalid ipv4 packet"});
  // 40 - 21 leaves 19 bytes, one short of the fixed header.
  v.push_back({"ipv4 header cut", record(hdr(), ipv4("10.0.0.2", "10.0.0.1", 6, tcp(1, 2, 2))), 21,
               "in:ether1 out:(unknown 0), proto invalid ipv4 packet"});
  v.push_back({"no packet at all", record(hdr(), Bytes()), 0,
               "in:ether1 out:(unknown 0), proto invalid ipv4 packet"});
  v.push_back({"ethernet header cut", record(hdr(0), ether(kMacB, kMacA, {0x0800}, Bytes())), 1,
               "in:ether1 out:(unknown 0), invalid ethernet header"});
  // The 14-byte header is complete, so both addresses are printed before the missing tag is
  // noticed; the case above, one byte shorter, prints neither.
  v.push_back({"vlan tag cut", record(hdr(0), ether(kMacB, kMacA, {0x8100}, Bytes())), 0,
               "in:ether1 out:(unknown 0), src-mac 00:0c:42:01:02:03, dst-mac d4:ca:6d:aa:bb:cc, "
               "invalid ethernet header"});
  // 60 - 21 leaves 39 bytes, one short of the fixed IPv6 header.
  v.push_back({"ipv6 header cut", record(hdr(2), ipv6("::1", "::2", 6, tcp(1, 2, 2))), 21,
               "in:ether1 out:(unknown 0), proto invalid ipv6 packet"});
  v.push_back({"ipv6 tcp cut", record(hdr(2), ipv6("::1", "::2", 6, tcp(1, 2, 2))), 1,
               "in:ether1 out:(unknown 0), proto TCP (incomplete header), ::1->::2, len 20"});
  {
    // An extension header whose length runs past the capture.
    Bytes rest = {17, 200, 0, 0, 0, 0, 0, 0};
    // The length byte 200 stands for (200 + 1) * 8 = 1608 bytes, far more than the 16 behind the
    // IPv6 header, so the UDP header is never reached.
    Bytes u = udp(1, 2);
    rest.insert(rest.end(), u.begin(), u.end());
    v.push_back({"ipv6 extension header past the end", record(hdr(2), ipv6("::1", "::2", 60, rest)), 0,
                 "in:ether1 out:(unknown 0), proto invalid ipv6 packet, ::1->::2, len 16"});
  }
  {
    Header h = hdr();
    h.prefix = std::string(32, 'p');  // no terminating NUL inside the field
    v.push_back({"prefix filling its field", record(h, ipv4("1.2.3.4", "5.6.7.8", 47, Bytes())), 0,
                 std::string(32, 'p') + ": in:ether1 out:(unknown 0), proto 47, 1.2.3.4->5.6.7.8, len 20"});
  }
  return v;
}

TEST(PacketFormat, Lines) {
  for (const Case& c : cases()) EXPECT_EQ(fmt(c.rec, c.cut), c.want) << c.name;
}

TEST(PacketFormat, RecordShorterThanHeaderGivesNoLine) {
  Bytes r = record(hdr(), Bytes());
  // The cut is computed so that n bytes remain. The record header is 164 bytes, which makes 163
  // the longest length that must be refused.
  for (size_t n : {0u, 16u, 100u, 163u}) EXPECT_EQ(fmt(r, r.size() - n), "<none>") << n;
}

// Walking a datagram of several records.
std::vector<unsigned> walk(const Bytes& dgram) {
  std::vector<unsigned char> exact(dgram);
  std::vector<unsigned> lens;
  logsvc::walkPacketDatagram(exact.data(), unsigned(exact.size()),
                             [&](const unsigned char* p, unsigned n) {
                               // Records are handed over in place, and each must start at a
                               // multiple of four from the start of the datagram.
                               EXPECT_EQ((p - exact.data()) % 4, 0);
                               lens.push_back(n);
                             });
  return lens;
}

TEST(PacketFormat, DatagramWalk) {
  Bytes a = record(hdr(), ipv4("1.1.1.1", "2.2.2.2", 47, Bytes(1)));  // 185 bytes, padded to 188
  Bytes b = record(hdr(), ipv4("1.1.1.1", "2.2.2.2", 47, Bytes(4)));  // 188 bytes
  Bytes two = a;
  // Adds the three padding bytes after the 185-byte record, so that the second one starts at
  // offset 188. The walk reports lengths without padding.
  two.resize(188);
  two.insert(two.end(), b.begin(), b.end());
  EXPECT_EQ(walk(two), (std::vector<unsigned>{185, 188}));

  Bytes tooLong = two;
  // Overwrites the length word of the second record. The first one has been handed over by then
  // and still counts.
  put32le(tooLong, 188, 4000);  // beyond what was received: the walk ends
  EXPECT_EQ(walk(tooLong), (std::vector<unsigned>{185}));

  Bytes tooShort = two;
  // A length of 15 is too small for a record, and the walk stops there instead of looking for the
  // intact second one.
  put32le(tooShort, 0, 15);
  EXPECT_TRUE(walk(tooShort).empty());

  Bytes tail = a;  // the unpadded last record and a few stray bytes
  // Three of the added zero bytes are padding and the other 15 are too few to be taken for a
  // record.
  tail.resize(188 + 15);
  EXPECT_EQ(walk(tail), (std::vector<unsigned>{185}));
  EXPECT_TRUE(walk(Bytes()).empty());
}

}  // namespace
