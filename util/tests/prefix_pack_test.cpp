/*
 * Checks the conversions between a Prfx and its other forms: integers and masks, socket addresses,
 * message fields, connection ids and printed text. Field lists of kind and message key, closed by
 * {0, 0}, drive packing and unpacking alike, so most message tests pack with a list, look at
 * single fields and unpack with the same list. The tests are independent of each other except for
 * the global rproc, which the socket address test points at a fake and clears again. Bit keys and
 * the printing of family masks are tested on their own at the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "core/sstream.h"
#include "platform/qmsg/rd.h"
#include "util/conn_id.h"
#include "util/prefix_pack.h"

namespace {

uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;  // network order
}

IPAddr6 ip6(const char* text) {
  IPAddr6 a;
  inet_pton(AF_INET6, text, a.b);
  return a;
}

// Copies into std::string so that gtest can compare and print the text.
std::string str(const Prfx& p) { return std::string(p.str().c_str()); }

template <class T>
std::string printed(const T& v) {
  ostringstream os;
  os << v;
  return std::string(os.str().c_str());
}

TEST(PrefixPack, Builders) {
  Prfx p = prefix4(0x0A000105, 0xFFFFFF00);
  EXPECT_EQ(p.b[0], 24);
  EXPECT_EQ(p.b[1], AFI_IP);
  EXPECT_EQ(p.b[12], 0x0A);
  EXPECT_EQ(p.b[13], 0x00);
  EXPECT_EQ(p.b[14], 0x01);
  EXPECT_EQ(p.b[15], 0x00);
  // The same prefix from network-order values, as inet_pton leaves them.
  EXPECT_EQ(prefix4n(ip("10.0.1.5"), ip("255.255.255.0")), p);
  EXPECT_EQ(prefix4(0x0A000105, 0).b[0], 0);
  // A mask with a hole counts from its lowest one bit.
  EXPECT_EQ(prefix4(0x0A000105, 0xFF00FF00).b[0], 24);

  // The third argument is the interface. Bits past the length are cleared here as well, so the
  // trailing ffff disappears.
  Prfx six = prefix6(ip6("2001:db8::ffff"), 64, 7);
  EXPECT_EQ(str(six), str(Prfx::ip6(ip6("2001:db8::"), 64, 0, 7)));

  // Two 16-bit numbers share the place of an IPv4 address, which gives the length of 32.
  Prfx l2 = prefixL2vpn(0x1234, 0xABCD);
  EXPECT_EQ(l2.b[0], 32);
  EXPECT_EQ(l2.b[1], AFI_L2VPN);
  EXPECT_EQ(l2.b[12], 0x12);
  EXPECT_EQ(l2.b[13], 0x34);
  EXPECT_EQ(l2.b[14], 0xAB);
  EXPECT_EQ(l2.b[15], 0xCD);

  Prfx link = prefixLink(5, 42);
  EXPECT_EQ(link.b[1], AFI_LINK);
  EXPECT_EQ(link.vrf(), 5u);
  EXPECT_EQ(link.iface(), 42u);
}

// Interfaces are scope ids plus 100, so a number passed through unconverted is noticed. Scopes
// resolve in VRF 3 alone, and 0 stands for no match.
struct FakeHost : RProc {
  iface_t ifaceOfScope(vrf_t vrf, unsigned scope) override { return vrf == 3 ? scope + 100 : 0; }
  unsigned scopeOfIface(iface_t iface) override { return iface > 100 ? iface - 100 : 0; }
};

TEST(PrefixPack, SocketAddressesBothWays) {
  FakeHost host;
  // The global now points at a local object and has to be cleared before the test returns. Use
  // EXPECT rather than ASSERT in this test, since an ASSERT would leave early and skip the reset
  // at its end.
  rproc = &host;
  sockaddr_in6 in6 = {};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(179);
  IPAddr6 ll = ip6("fe80::1");
  memcpy(&in6.sin6_addr, ll.b, 16);
  in6.sin6_scope_id = 9;
  unsigned port = 0;
  // Scope 9 in VRF 3 becomes interface 109 through FakeHost, and the port comes back in host
  // order.
  Prfx p = prefixSockaddr(reinterpret_cast<sockaddr*>(&in6), 3, &port);
  EXPECT_EQ(port, 179u);
  EXPECT_EQ(p.len(), 128u);
  EXPECT_EQ(p.vrf(), 3u);
  EXPECT_EQ(p.iface(), 109u);

  sockaddr_in6 back = {};
  // Returns the bytes filled in, 28 being the size of a sockaddr_in6, or 0 if nothing was
  // converted. Interface 109 turns back into scope 9.
  EXPECT_EQ(prefixGetSockaddr(p, 179, reinterpret_cast<sockaddr*>(&back), sizeof back), 28u);
  EXPECT_EQ(back.sin6_scope_id, 9u);
  EXPECT_EQ(ntohs(back.sin6_port), 179);
  // Too small an area, or another afi of the family, converts nothing.
  EXPECT_EQ(prefixGetSockaddr(p, 1, reinterpret_cast<sockaddr*>(&back), 27), 0u);
  Prfx vpn6 = p;
  vpn6.b[1] = AFI_VPN6;
  EXPECT_EQ(prefixGetSockaddr(vpn6, 1, reinterpret_cast<sockaddr*>(&back), sizeof back), 0u);
  // A global address with an interface gets a scope id only when asked
  // plainly; bind and connect addresses leave it 0.
  Prfx global = Prfx::ip6(ip6("2001:db8::1"), 128, 0, 105);
  prefixGetSockaddr(global, 1, reinterpret_cast<sockaddr*>(&back), sizeof back);
  EXPECT_EQ(back.sin6_scope_id, 5u);
  prefixConnectSockaddr(global, 1, reinterpret_cast<sockaddr*>(&back), sizeof back);
  EXPECT_EQ(back.sin6_scope_id, 0u);

  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = ip("192.0.2.7");
  p = prefixSockaddr(reinterpret_cast<sockaddr*>(&in), 0, &port);
  EXPECT_EQ(str(p), "192.0.2.7/32");
  EXPECT_EQ(port, 80u);
  unsigned host4 = 0;
  EXPECT_TRUE(prefixGetAddr4(p, &host4));
  EXPECT_EQ(host4, 0xC0000207u);
  EXPECT_FALSE(prefixGetAddr6(p, &ll));
  // A null address gives an empty prefix and also resets the port, which still held 80.
  EXPECT_TRUE(prefixSockaddr(nullptr, 0, &port).empty());
  EXPECT_EQ(port, 0u);
  rproc = nullptr;
}

// Field lists used below: the kind and the message key.
const PackSpec kIfaceAddr[] = {{PK_ADDR4, 1}, {PK_NETMASK, 2}, {PK_LEN, 3}, {PK_ADDR6, 4}, {PK_IFACE, 5}, {0, 0}};
// A prefix as its first and last address.
const PackSpec kRange[] = {{PK_FIRST, 1}, {PK_BROADCAST, 2}, {0, 0}};
const PackSpec kVpn[] = {{PK_ADDR4, 1}, {PK_NETMASK, 2}, {PK_RD_ADDR4, 3}, {PK_RD_AS, 4}, {PK_RD_NUMBER, 5}, {0, 0}};
// Two pairs of a flag and a VRF number. The raw pair carries the number as it is, the other one a
// translated value.
const PackSpec kVrfs[] = {{PK_HAS_VRF, 1}, {PK_VRF, 2}, {PK_HAS_VRF_RAW, 3}, {PK_VRF_RAW, 4}, {0, 0}};

TEST(PrefixPack, PackingByFamily) {
  zl::message m;
  prefixPack(kIfaceAddr, &m, Prfx());
  EXPECT_TRUE(m.empty()) << "an empty prefix adds nothing";
  prefixPack(nullptr, &m, prefix4(1, 0xFFFFFFFF));
  EXPECT_TRUE(m.empty());

  const PackSpec four[] = {{PK_ADDR4, 1}, {PK_NETMASK, 2}, {PK_LEN, 6}, {0, 0}};
  prefixPack(four, &m, Prfx::ip6(ip6("2001:db8::"), 48));
  ASSERT_EQ(m.size(), 1u) << "an IPv6 prefix takes only the length";
  EXPECT_EQ(m.get(zl::u32_id(6), 0u), 48u);

  // The length field from the IPv6 case would otherwise stay in the message.
  m.clear();
  // The last address is the first with the host bits set, so a /24 ends in .255. Both fields are
  // in network order, which is what ip() returns.
  prefixPack(kRange, &m, prefix4(0x0A000000, 0xFFFFFF00));
  EXPECT_EQ(m.get(zl::be32_id(1), 0u), ip("10.0.0.0"));
  EXPECT_EQ(m.get(zl::be32_id(2), 0u), ip("10.0.0.255"));
}

TEST(PrefixPack, UnpackingTable) {
  struct Case {
    const char* what;
    const PackSpec* spec;
    zl::message msg;
    std::string want;
  };
  auto be = [](uint32_t f, const char* a) {
    zl::message m;
    m.set(zl::be32_id(f), ip(a));
    return m;
  };
  zl::message range = be(1, "10.0.0.0");
  range.set(zl::be32_id(2), ip("10.0.0.255"));
  zl::message same = be(1, "10.0.0.7");
  same.set(zl::be32_id(2), ip("10.0.0.7"));
  zl::message masked = be(1, "192.0.2.9");
  masked.set(zl::be32_id(2), ip("255.255.255.0"));
  zl::message v6;
  v6.set(zl::addr6_id(4), ip6("2001:db8::1"));
  v6.set(zl::u32_id(5), 7u);
  // Copied after the interface was set, so this message holds address, interface and length
  // together.
  zl::message v6len = v6;
  v6len.set(zl::u32_id(3), 64u);
  const Case cases[] = {
      {"range of two addresses", kRange, range, "10.0.0.0/24"},
      {"two equal addresses", kRange, same, "10.0.0.7/32"},
      {"address and netmask", kIfaceAddr, masked, "192.0.2.9/24"},
      {"address alone", kIfaceAddr, be(1, "192.0.2.9"), "192.0.2.9/32"},
      {"IPv6 with interface", kIfaceAddr, v6, str(Prfx::ip6(ip6("2001:db8::1"), 128, 0, 7))},
      {"IPv6 with length", kIfaceAddr, v6len, "2001:db8::1/64%7"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(prefixUnpack(c.spec, c.msg, Prfx())), c.want) << c.what;
  // Without a field list the message is ignored and the default comes back.
  EXPECT_EQ(prefixUnpack(nullptr, masked, prefix4(1, 0xFFFFFFFF)), prefix4(1, 0xFFFFFFFF));
  // Nothing in the message: the fallback afi of kind 18.
  const PackSpec fallback[] = {{PK_ADDR4, 1}, {PK_DEFAULT_AFI, AFI_LINK}, {0, 0}};
  // In the PK_DEFAULT_AFI entry the second number is the family itself and not a message key.
  EXPECT_EQ(prefixUnpack(fallback, zl::message(), Prfx()).afi(), unsigned(AFI_LINK));
}

TEST(PrefixPack, RouteDistinguisherRoundTrips) {
  struct Case {
    const char* what;
    Rd rd;
    uint32_t as, number;
  };
  // 70000 does not fit in 16 bits and so needs the 32-bit AS form, while type 0 has room for a
  // number such as 100000. Type 1 carries an address in place of an AS, so its AS is expected as
  // 0.
  const Case cases[] = {
      {"type 0", Rd::as16(65000, 100000), 65000, 100000},
      {"type 1", Rd::ip4(ip("192.0.2.1"), 7), 0, 7},
      {"type 2", Rd::as32(70000, 300), 70000, 300},
  };
  for (const Case& c : cases) {
    Prfx p = prefix4(0x0A000000, 0xFF000000);
    // prefix4 makes a plain IPv4 prefix. The family is changed by hand and the 8-byte
    // distinguisher goes into b[4] to b[11], right before the address.
    p.b[1] = AFI_VPN4;
    memcpy(p.b + 4, c.rd.b, 8);
    zl::message m;
    prefixPack(kVpn, &m, p);
    // The default of 1 matters for type 1: a missing field would read as 1, so the test demands
    // one that is present and 0.
    EXPECT_EQ(m.get(zl::u32_id(4), 1u), c.as) << c.what;
    EXPECT_EQ(m.get(zl::u32_id(5), 0u), c.number) << c.what;
    Prfx back = prefixUnpack(kVpn, m, Prfx());
    EXPECT_EQ(back, p) << c.what << ": " << Rd(back.b + 4).str().c_str() << " for " << c.rd.str().c_str();
  }
  // The text form wins over the parts.
  const PackSpec text[] = {{PK_ADDR4, 1}, {PK_RD_TEXT, 2}, {PK_RD_AS, 3}, {0, 0}};
  zl::message m;
  m.set(zl::be32_id(1), ip("10.1.0.0"));
  m.set(zl::string_id(2), "198.51.100.1:9");
  m.set(zl::u32_id(3), 65001u);
  Prfx p = prefixUnpack(text, m, Prfx());
  // No field names the family; the distinguisher turns the IPv4 prefix into a VPN one.
  EXPECT_EQ(p.afi(), unsigned(AFI_VPN4));
  EXPECT_EQ(std::string(Rd(p.b + 4).str().c_str()), "198.51.100.1:9");
  // Texts that are no distinguisher.
  for (const char* bad : {"", "1", "1:", ":1", "70000:70000", "1.2.3:4", "1.2.3.4:70000", "1.2.3.4.5:1", "x:1"})
    EXPECT_FALSE(Rd(string(bad)).valid()) << bad;
}

TEST(PrefixPack, VrfKindsAndRemoval) {
  Prfx p = prefix4(0x0A000001, 0xFFFFFFFF);
  p.setVrf(2000);
  zl::message m;
  prefixPack(kVrfs, &m, p);
  EXPECT_TRUE(m.get(zl::bool_id(1), false));
  EXPECT_EQ(m.get(zl::u32_id(2), 0u), 0xFFFFFFFEu) << "an unknown VRF";
  EXPECT_EQ(m.get(zl::u32_id(4), 0u), 2000u);
  // A false flag ignores its VRF field.
  m.set(zl::bool_id(1), false);
  m.set(zl::bool_id(3), false);
  // Both numbers are still in the message, yet with both flags false the VRF stays 0.
  EXPECT_EQ(prefixUnpack(kVrfs, m, prefix4(1, 0xFFFFFFFF)).vrf(), 0u);

  EXPECT_TRUE(prfxMsgHas(m, kVrfs));
  prfxMsgRemove(&m, kVrfs);
  EXPECT_TRUE(m.has(zl::u32_id(2))) << "the kind-9 field stays";
  EXPECT_FALSE(m.has(zl::u32_id(4))) << "the kind-11 field goes";
  EXPECT_FALSE(m.has(zl::bool_id(1)));
  // Only fields of the kind's own type count.
  zl::message other;
  // Key 1 is present, but as a u32, while kRange looks for a big-endian field under that key.
  other.set(zl::u32_id(1), 5u);
  EXPECT_FALSE(prfxMsgHas(other, kRange));
}

TEST(PrefixPack, PortsAndConnIds) {
  const PackSpec lcl[] = {{PK_ADDR4, 1}, {PK_PORT, 2}, {0, 0}};
  // Both ends go into one message, so the remote keys must differ from the local ones.
  const PackSpec rmt[] = {{PK_ADDR4, 11}, {PK_PORT, 12}, {0, 0}};
  ConnId c(prefix4(0x0A000001, 0xFFFFFFFF), prefix4(0x0A000002, 0xFFFFFFFF), 179, 40000);
  zl::message m;
  connIdPack(lcl, rmt, &m, c);
  EXPECT_EQ(m.get(zl::u32_id(12), 0u), 40000u);
  ConnId back = connIdUnpack(lcl, rmt, m, ConnId());
  EXPECT_EQ(back, c);
  EXPECT_EQ(printed(c), "ConnId{ 10.0.0.1/32:179 -> 10.0.0.2/32:40000 }");
  zl::message none;
  portPack(lcl, &none, 0);
  EXPECT_TRUE(none.empty()) << "port 0 is not packed";
  // A missing port field yields the caller's default, here 5.
  EXPECT_EQ(portUnpack(lcl, none, 5), 5u);

  // Order: remote prefix, local prefix, remote port, local port.
  ConnId a = c, b = c;
  b.lport = 1;
  b.rmt = prefix4(0x0A000003, 0xFFFFFFFF);
  EXPECT_TRUE(a < b);
  b.rmt = a.rmt;
  EXPECT_TRUE(b < a) << "same prefixes and remote port: the local port decides";
  // 40001 against 40000 outweighs the smaller local port.
  b.rport = 40001;
  EXPECT_TRUE(a < b);
  ConnId fromMsgs(a.lclMsg(), a.rmtMsg(), a.lport, a.rport);
  EXPECT_EQ(fromMsgs, a);
}

TEST(PrefixPack, BitKeys) {
  // A key is a count of bits and the bytes that hold them, highest bit first. 0xA0 is 1010 0000
  // and 0xB0 is 1011 0000, so one byte value serves keys of 3, 4 and 5 bits.
  const unsigned char k1010[] = {0xA0}, k10100[] = {0xA0}, k101[] = {0xA0}, k1011[] = {0xB0};
  // When one key is the start of the other, the shorter one sorts first.
  EXPECT_TRUE(bitkeyLess({4, k1010}, {5, k10100}));
  EXPECT_FALSE(bitkeyLess({5, k10100}, {4, k1010}));
  // The containing key goes first and must not be longer: 101 covers 1011, but not the other way
  // round.
  EXPECT_TRUE(bitkeyContains({3, k101}, {4, k1011}));
  EXPECT_FALSE(bitkeyContains({4, k1011}, {3, k101}));
  EXPECT_TRUE(bitkeyLess({4, k1010}, {4, k1011}));
  EXPECT_TRUE(bitkeyEqual({4, k1010}, {4, k10100}));
  EXPECT_FALSE(bitkeyEqual({4, k1010}, {5, k10100}));
  // 0x56 and 0x57 differ in their last bit alone. The first 23 bits agree, so the 23-bit key
  // covers the other; at 24 bits the keys differ.
  const unsigned char a[] = {0x12, 0x34, 0x56}, b[] = {0x12, 0x34, 0x57};
  EXPECT_TRUE(bitkeyContains({23, a}, {24, b}));
  EXPECT_FALSE(bitkeyContains({24, a}, {24, b}));
}

TEST(PrefixPack, AfiMaskNames) {
  EXPECT_EQ(printed(LoAFIMask{1u << AFI_IP | 1u << AFI_L2VPN_CISCO | 1u << AFI_VPN4}), "IP&L2VPN_CISCO&VPN4");
  // The link family's bit adds no text at all.
  EXPECT_EQ(printed(LoAFIMask{1u << AFI_LINK}), "");
}

}  // namespace
