// Advertisement frames byte by byte, and what the receive checks make of
// good, foreign and damaged packets.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "platform/qmsg/checksum.h"
#include "services/vrrp/advert.h"
#include "services/vrrp/tests/addr_text.h"
#include "services/vrrp/ah_replay.h"
#include "services/vrrp/announce.h"

using namespace vrrp;

namespace {

using vrrptest::ip4;
using vrrptest::ip6;

AdvertParams v2(unsigned auth = 0, const char* pw = "") {
  AdvertParams p;
  p.version = 2;
  p.vrid = 7;
  p.auth = auth;
  memcpy(p.key, pw, strlen(pw));
  // The virtual MAC is 00:00:5e:00:01:07, whose last byte is the VRID. A change of vrid alone
  // would leave the two out of step.
  p.mac.b[0] = 0, p.mac.b[1] = 0, p.mac.b[2] = 0x5e, p.mac.b[3] = 0, p.mac.b[4] = 1, p.mac.b[5] = 7;
  p.primary = ip4("10.0.0.1");
  p.vaddrs = {ip4("10.0.0.100"), ip4("10.0.0.200")};
  p.devIndex = 9;
  return p;
}

// Starts from the version 2 parameters, so VRID, primary, IPv4 list and device index stay the
// same. For IPv6 the fifth MAC byte becomes 2, the block for IPv6 virtual routers.
AdvertParams v3(bool six) {
  AdvertParams p = v2();
  p.version = 3;
  p.ipv6 = six;
  if (six) {
    p.mac.b[4] = 2;
    p.source6 = ip6("fe80::1");
    // The second address is the link-local one formed from the virtual MAC: 00:00:5e:00:02:07 with
    // ff:fe in the middle and the local bit flipped gives 200:5eff:fe00:207.
    p.vaddrs6 = {ip6("2001:db8::1"), ip6("fe80::200:5eff:fe00:207")};
  }
  return p;
}

// The same router seen from the peer: another primary address.
AdvertParams peerOf(AdvertParams p) {
  // Both source addresses are replaced, so the helper serves either family. With the local address
  // left in, the receive check would drop the packet as the router's own.
  p.primary = ip4("10.0.0.2");
  p.source6 = ip6("fe80::2");
  return p;
}

// Composes a complete frame as sent to the device. A compose failure is recorded against the test
// but does not end it. The sequence number shows only in AH frames, where it has to rise from
// packet to packet.
std::vector<unsigned char> frame(const AdvertParams& p, unsigned prio = 100, uint32_t seq = 1) {
  vector<unsigned char> f;
  EXPECT_TRUE(composeAdvert(p, prio, seq, f));
  return std::vector<unsigned char>(f.begin(), f.end());
}

// What the IPv4 raw socket reads: the frame without prefix and Ethernet header.
std::vector<unsigned char> ipPart(const std::vector<unsigned char>& f) {
  // 18 is the 4-byte device index plus the 14-byte Ethernet header.
  return std::vector<unsigned char>(f.begin() + 18, f.end());
}

// Assumes a 20-byte header without options. Bytes 10 and 11 are cleared first because the sum runs
// over the checksum field too.
void fixIpChecksum(std::vector<unsigned char>& ip) {
  ip[10] = ip[11] = 0;
  unsigned s = zl::checksumFinish(zl::checksumPart(ip.data(), 20, 0));
  ip[10] = (unsigned char)(s >> 8), ip[11] = (unsigned char)s;
}

// Recomputes the version 2 message checksum after an edit.
void fixV2Checksum(std::vector<unsigned char>& ip, size_t off) {
  // The message starts at off and reaches to the end of the packet; version 2 sums it without a
  // pseudo-header. Without this step an edited packet would be refused for its checksum before it
  // reached the check under test.
  unsigned char* m = ip.data() + off;
  m[6] = m[7] = 0;
  unsigned s = zl::checksumFinish(zl::checksumPart(m, ip.size() - off, 0));
  m[6] = (unsigned char)(s >> 8), m[7] = (unsigned char)s;
}

// Recomputes an IPv6 message checksum after an edit.
void fixV6Checksum(std::vector<unsigned char>& m, const IPAddr6& from) {
  // The IPv6 pseudo-header is source, destination, a 32-bit length and the next header 112. Only
  // the low length byte is filled in, so the message has to stay under 256 bytes.
  unsigned char pseudo[40] = {};
  memcpy(pseudo, from.b, 16);
  memcpy(pseudo + 16, kGroup6.b, 16);
  pseudo[35] = (unsigned char)m.size();
  pseudo[39] = 112;
  m[6] = m[7] = 0;
  unsigned s = zl::checksumFinish(zl::checksumPart(m.data(), m.size(), zl::checksumPart(pseudo, 40, 0)));
  m[6] = (unsigned char)(s >> 8), m[7] = (unsigned char)s;
}

// The replay store and the time matter to AH packets only. With a null store the AH digest is
// still checked but the sequence number is not.
RecvResult recv4(const AdvertParams& me, const std::vector<unsigned char>& ip, AhReplay* r = nullptr,
                 uint32_t now = 0) {
  return receiveV4(me, ip.data(), ip.size(), r, now);
}

}  // namespace

TEST(Checksum, KnownSumAndParts) {
  // The example of RFC 1071: words 0001 f203 f4f5 f6f7 sum to ddf2.
  const unsigned char b[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // 220d is the complement of ddf2, since checksumFinish folds the carries and then inverts.
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(b, 8, 0)), 0x220d);
  // The sum of the first half is the start value for the second. The cut is at an even offset, so
  // the 16-bit words stay the same.
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(b + 4, 4, zl::checksumPart(b, 4, 0))), 0x220d);
  // An odd tail is padded with zero.
  const unsigned char odd[3] = {0x12, 0x34, 0x56};
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(odd, 3, 0)), uint16_t(~(0x1234 + 0x5600)));
  // Carries over many words fold back in.
  std::vector<unsigned char> ff(65536, 0xff);
  // 32768 words of ffff add up to 7fff8000, which folds to 7fff + 8000 = ffff and inverts to 0.
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(ff.data(), ff.size(), 0)), 0);
}

TEST(Compose, Version2Layout) {
  std::vector<unsigned char> f = frame(v2(), 100);
  // The message takes 24 bytes: 8 of header, two addresses of 4 and 8 of authentication data,
  // which are present even without authentication.
  ASSERT_EQ(f.size(), 18u + 20 + 24);
  EXPECT_EQ(f[0], 9);  // device index, host order
  // The destination 01:00:5e:00:00:12 is the Ethernet form of the group 224.0.0.18. The source is
  // the virtual MAC, not that of the real interface, followed by the IPv4 type 0800.
  EXPECT_EQ(std::vector<unsigned char>(f.begin() + 4, f.begin() + 18),
            (std::vector<unsigned char>{1, 0, 0x5e, 0, 0, 0x12, 0, 0, 0x5e, 0, 1, 7, 8, 0}));
  const unsigned char* ip = f.data() + 18;
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ((ip[2] << 8) | ip[3], 44);
  EXPECT_EQ((ip[4] << 8) | ip[5], 4660);
  EXPECT_EQ(ip[8], 255);
  EXPECT_EQ(ip[9], 112);
  // A header that holds its own correct checksum sums to zero, so no expected value has to be
  // written out.
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(ip, 20, 0)), 0);
  EXPECT_EQ(memcmp(ip + 16, "\xe0\x00\x00\x12", 4), 0);
  const unsigned char* m = ip + 20;
  // Version 2 with type 1, VRID 7, priority 100, two addresses, no authentication and an interval
  // of one second.
  const unsigned char head[6] = {0x21, 7, 100, 2, 0, 1};
  EXPECT_EQ(memcmp(m, head, 6), 0);
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(m, 24, 0)), 0);
  EXPECT_EQ(memcmp(m + 8, "\x0a\x00\x00\x64\x0a\x00\x00\xc8", 8), 0);
  EXPECT_EQ(memcmp(m + 16, "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST(Compose, IntervalFields) {
  // Intervals are given in hundredths of a second. Version 2 sends whole seconds, cut down but at
  // least 1, so 250 becomes 2 and 50 becomes 1. Version 3 sends the hundredths in 12 bits and caps
  // them, so 4096 becomes 4095.
  struct Case {
    unsigned version, interval, field;
  } cases[] = {
      {2, 50, 1}, {2, 100, 1}, {2, 250, 2}, {2, 25500, 255},
      {3, 1, 1},  {3, 100, 100}, {3, 4095, 4095}, {3, 4096, 4095},
  };
  for (const Case& c : cases) {
    AdvertParams p = c.version == 2 ? v2() : v3(false);
    p.interval = c.interval;
    std::vector<unsigned char> f = frame(p);
    // The message follows 18 bytes of prefix and Ethernet header and 20 bytes of IPv4 header.
    const unsigned char* m = f.data() + 38;
    unsigned got = c.version == 2 ? m[5] : unsigned((m[4] << 8) | m[5]);
    // Version 3 is read as all 16 bits, so a set bit in the reserved upper nibble would fail here
    // too.
    EXPECT_EQ(got, c.field) << "version " << c.version << " interval " << c.interval;
    // The peer configured the same way takes it without a warning.
    EXPECT_EQ(recv4(peerOf(p), ipPart(f)).verdict, Verdict::Accept) << c.interval;
  }
}

TEST(Compose, SimplePasswordPadded) {
  std::vector<unsigned char> f = frame(v2(1, "abc"));
  const unsigned char* m = f.data() + 38;
  EXPECT_EQ(m[4], 1);
  // With two addresses the authentication data starts at 8 + 2 * 4 = 16, and the unused rest of
  // its 8 bytes has to be zero.
  EXPECT_EQ(memcmp(m + 16, "abc\0\0\0\0\0", 8), 0);
}

TEST(Compose, Version3Ipv4PseudoHeaderChecksum) {
  std::vector<unsigned char> f = frame(v3(false), 200);
  const unsigned char* ip = f.data() + 18;
  const unsigned char* m = ip + 20;
  // Version 3 has no authentication data, so the message is 8 + 2 * 4 = 16 bytes.
  ASSERT_EQ(f.size(), 18u + 20 + 16);
  EXPECT_EQ(m[0], 0x31);
  EXPECT_EQ(m[2], 200);
  unsigned char pseudo[12] = {};
  // Source and destination are taken from the composed header, so the checksum is tested against
  // the addresses really sent. Protocol 112 and the message length 16 complete the 12 bytes.
  memcpy(pseudo, ip + 12, 8);
  pseudo[9] = 112;
  pseudo[11] = 16;
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(m, 16, zl::checksumPart(pseudo, 12, 0))), 0);
}

TEST(Compose, Ipv6FrameListsLinkLocalFirst) {
  AdvertParams p = v3(true);
  // The list is in ascending order, which puts the global address first. The composer has to move
  // the link-local one ahead of it.
  p.vaddrs6 = {ip6("2001:db8::1"), ip6("fe80::1")};
  std::vector<unsigned char> f = frame(p);
  ASSERT_EQ(f.size(), 58u + 8 + 32);
  EXPECT_EQ(memcmp(f.data() + 4, "\x33\x33\x00\x00\x00\x12", 6), 0);
  const unsigned char* ip = f.data() + 18;
  EXPECT_EQ(ip[0], 0x60);
  EXPECT_EQ((ip[4] << 8) | ip[5], 40);
  EXPECT_EQ(ip[6], 112);
  EXPECT_EQ(ip[7], 255);
  EXPECT_EQ(memcmp(ip + 24, kGroup6.b, 16), 0);
  const unsigned char* m = ip + 40;
  EXPECT_EQ(memcmp(m + 8, ip6("fe80::1").b, 16), 0);
  EXPECT_EQ(memcmp(m + 24, ip6("2001:db8::1").b, 16), 0);

  p.vaddrs6.clear();
  vector<unsigned char> none;
  // An IPv6 advertisement needs at least one address. With none the composer reports failure and
  // leaves the output empty.
  EXPECT_FALSE(composeAdvert(p, 100, 0, none));
  EXPECT_TRUE(none.empty());
}

TEST(Receive, Ipv6AddressesInAnyOrder) {
  AdvertParams me = v3(true);
  me.vaddrs6 = {ip6("2001:db8::1"), ip6("fe80::1")};  // stored ascending
  AdvertParams peer = peerOf(me);
  // The frame carries fe80::1 first while the local list starts with 2001:db8::1, so acceptance
  // depends on comparing the lists without regard to order.
  std::vector<unsigned char> f = frame(peer, 150);
  // The 58 bytes skipped include the IPv6 header, which a raw IPv6 socket does not deliver. Hop
  // limit and sender are therefore passed beside the message.
  RecvResult r = receiveV6(me, f.data() + 58, f.size() - 58, 255, peer.source6);
  EXPECT_EQ(r.verdict, Verdict::Accept);
  EXPECT_EQ(r.priority, 150u);
  EXPECT_TRUE(r.sender6 == peer.source6);

  struct Case {
    const char* name;
    // An edit can change the message or the hop limit. A hop limit of -1 means that none was
    // received and is printed as 0. The count of 3 would need 8 + 3 * 16 = 56 bytes where 40 are
    // present.
    std::function<void(std::vector<unsigned char>&, int&)> edit;
    Verdict verdict;
    std::string text;
  } cases[] = {
      {"hop limit 64", [](std::vector<unsigned char>&, int& h) { h = 64; }, Verdict::Warn,
       "received packet from fe80::2 hoplimit not 255 (64)"},
      {"no hop limit", [](std::vector<unsigned char>&, int& h) { h = -1; }, Verdict::Warn,
       "received packet from fe80::2 hoplimit not 255 (0)"},
      {"short", [](std::vector<unsigned char>& m, int&) { m.resize(7); }, Verdict::Warn,
       "received packet from fe80::2 too small (7)"},
      {"version 2", [](std::vector<unsigned char>& m, int&) { m[0] = 0x21; }, Verdict::Drop, ""},
      {"checksum", [](std::vector<unsigned char>& m, int&) { m[2] ^= 1; }, Verdict::Warn, ""},
      {"count too high", [](std::vector<unsigned char>& m, int&) { m[3] = 3, fixV6Checksum(m, ip6("fe80::2")); }, Verdict::Print,
       "recv: bad vrrp format 40 3"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> m(f.begin() + 58, f.end());
    int hop = 255;
    c.edit(m, hop);
    RecvResult got = receiveV6(me, m.data(), m.size(), hop, peer.source6);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(got.text.c_str()), c.text) << c.name;
    }
  }
}

TEST(Receive, Version2ChecksInOrder) {
  AdvertParams me = v2();
  // Every case below is an edit of this one accepted packet, so a refusal comes from the edit
  // alone.
  std::vector<unsigned char> good = ipPart(frame(peerOf(me), 120));
  RecvResult ok = recv4(me, good);
  ASSERT_EQ(ok.verdict, Verdict::Accept);
  EXPECT_EQ(ok.priority, 120u);
  EXPECT_EQ(ok.sender, ip4("10.0.0.2"));

  using Edit = std::function<void(std::vector<unsigned char>&)>;
  // The cases follow the order of the checks. Edits to the message that are caught before the
  // checksum leave it stale: version 3 is a silent drop, not a checksum warning. Edits meant for
  // later checks repair it. In the header length case, 4f claims 60 bytes in a datagram of 44.
  struct Case {
    const char* name;
    Edit edit;
    Verdict verdict;
    std::string text;
  } cases[] = {
      {"empty", [](std::vector<unsigned char>& p) { p.clear(); }, Verdict::Drop, ""},
      {"under 20 bytes", [](std::vector<unsigned char>& p) { p.resize(19); }, Verdict::Print, "recv: packet too small"},
      {"cut short of its total length", [](std::vector<unsigned char>& p) { p.resize(p.size() - 4); }, Verdict::Print,
       "recv: packet truncated"},
      {"header length beyond the datagram", [](std::vector<unsigned char>& p) { p[0] = 0x4f, p[2] = 0, p[3] = 30; },
       Verdict::Print, "recv: packet truncated"},
      {"own source", [](std::vector<unsigned char>& p) { p[15] = 1; }, Verdict::Drop, ""},
      {"TTL 64", [](std::vector<unsigned char>& p) { p[8] = 64; }, Verdict::Warn,
       "received packet from 10.0.0.2 ttl not 255 (64)"},
      {"not VRRP", [](std::vector<unsigned char>& p) { p[9] = 17; }, Verdict::Print, "recv: not vrrp protocol"},
      {"message under 8 bytes", [](std::vector<unsigned char>& p) { p.resize(26), p[3] = 26; }, Verdict::Warn,
       "received packet from 10.0.0.2 too small (6)"},
      {"version 3 message", [](std::vector<unsigned char>& p) { p[20] = 0x31; }, Verdict::Drop, ""},
      {"bad checksum", [](std::vector<unsigned char>& p) { p[26] = 0x12, p[27] = 0x34; }, Verdict::Warn, ""},
      {"count above the addresses",
       [](std::vector<unsigned char>& p) { p[23] = 9, fixV2Checksum(p, 20); }, Verdict::Warn,
       "received packet from 10.0.0.2 bad format"},
      {"other VRID", [](std::vector<unsigned char>& p) { p[21] = 8, fixV2Checksum(p, 20); }, Verdict::Drop, ""},
      {"other addresses",
       [](std::vector<unsigned char>& p) { p[35] = 0x65, fixV2Checksum(p, 20); }, Verdict::Warn,
       "received packet from 10.0.0.2 misconfigured IP addresses [10.0.0.100, 10.0.0.200](my) != "
       "[10.0.0.100, 10.0.0.101](received)"},
      {"other interval", [](std::vector<unsigned char>& p) { p[25] = 3, fixV2Checksum(p, 20); }, Verdict::Warn,
       "received packet from 10.0.0.2 misconfigured interval (3 != 1)"},
      {"other authentication", [](std::vector<unsigned char>& p) { p[24] = 1, fixV2Checksum(p, 20); },
       Verdict::Warn, "received packet from 10.0.0.2 misconfigured authentication type"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> p = good;
    c.edit(p);
    RecvResult r = recv4(me, p);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    // An empty text means that only the verdict is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(r.text.c_str()), c.text) << c.name;
    }
  }

  // The checksum warning shows computed and received value as the bytes read little-endian.
  std::vector<unsigned char> p = good;
  // Taken before the field is overwritten, this is the value the receiver will compute for the
  // unchanged message.
  unsigned sent = (p[26] << 8) | p[27];
  p[26] = 0x12, p[27] = 0x34;
  char want[100];
  snprintf(want, sizeof want, "received packet from 10.0.0.2 bad checksum (%04x != 3412)",
           ((sent & 0xff) << 8) | (sent >> 8));
  EXPECT_EQ(std::string(recv4(me, p).text.c_str()), want);

  // Addresses sent in another order are the same list.
  std::vector<unsigned char> swapped = good;
  // The first address begins at byte 28, after 20 bytes of IP header and 8 of message header. The
  // checksum needs no repair because a sum of 16-bit words does not depend on their order.
  std::swap_ranges(swapped.begin() + 28, swapped.begin() + 32, swapped.begin() + 32);
  EXPECT_EQ(recv4(me, swapped).verdict, Verdict::Accept);
}

TEST(Receive, Version3Ipv4) {
  AdvertParams me = v3(false);
  std::vector<unsigned char> good = ipPart(frame(peerOf(me), 90));
  EXPECT_EQ(recv4(me, good).verdict, Verdict::Accept);
  // The interval is not compared in version 3.
  AdvertParams slow = peerOf(me);
  slow.interval = 300;
  EXPECT_EQ(recv4(me, ipPart(frame(slow))).verdict, Verdict::Accept);
  // The pseudo-header counts: another destination breaks the checksum.
  std::vector<unsigned char> p = good;
  p[19] = 0x13;
  // With the IP header valid again, only the message checksum can still be wrong, through the
  // destination in its pseudo-header.
  fixIpChecksum(p);
  RecvResult r = recv4(me, p);
  EXPECT_EQ(r.verdict, Verdict::Warn);
  EXPECT_NE(std::string(r.text.c_str()).find("bad checksum"), std::string::npos);
  // A version 2 message is not for a version 3 instance.
  AdvertParams old = peerOf(me);
  old.version = 2;
  // The verdict is Drop and not Warn, so a version 2 router on the same link is ignored without a
  // warning.
  EXPECT_EQ(recv4(me, ipPart(frame(old))).verdict, Verdict::Drop);
}

TEST(Receive, SimpleAuthentication) {
  AdvertParams me = v2(1, "abc");
  EXPECT_EQ(recv4(me, ipPart(frame(peerOf(me)))).verdict, Verdict::Accept);
  // The two passwords have equal length and differ in the last character only, so the whole field
  // has to be compared.
  RecvResult r = recv4(me, ipPart(frame(peerOf(v2(1, "abd")))));
  EXPECT_EQ(std::string(r.text.c_str()), "received packet from 10.0.0.2 simple authentication failed");
}

TEST(Ah, FrameLayout) {
  AdvertParams p = v2(2, "0123456789abcdef");
  std::vector<unsigned char> f = frame(p, 100, 1);
  // AH adds 24 bytes between the IP header and the message: 12 fixed ones and a 12-byte ICV.
  ASSERT_EQ(f.size(), 18u + 20 + 24 + 24);
  const unsigned char* ip = f.data() + 18;
  EXPECT_EQ(ip[9], 51);
  EXPECT_EQ(ip[8], 255);
  EXPECT_EQ((ip[4] << 8) | ip[5], 4660);
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(ip, 20, 0)), 0);
  const unsigned char* a = ip + 20;
  EXPECT_EQ(a[0], 112);
  // AH counts its length in 32-bit words less two: 24 / 4 - 2 = 4.
  EXPECT_EQ(a[1], 4);
  EXPECT_EQ(memcmp(a + 4, ip + 12, 4), 0);  // SPI = source
  EXPECT_EQ(memcmp(a + 8, "\0\0\0\1", 4), 0);
  EXPECT_EQ(ip[44], 0x21);
  EXPECT_EQ(ip[48], 2);
  unsigned char icv[12];
  // The digest runs over the packet from the IP header on. The frame already holds its ICV here,
  // so the match also shows that the content of that field does not enter the result.
  ahIcv(p.key, ip, 20, f.size() - 18, IcvForm::Covered, icv);
  EXPECT_EQ(memcmp(icv, a + 12, 12), 0);
  // TOS, flags and checksum are outside the ICV; identification, TTL and the
  // addresses are inside.
  std::vector<unsigned char> q(f.begin() + 18, f.end());
  q[1] = 0x10, q[6] = 0x40, q[10] = 0;
  ahIcv(p.key, q.data(), 20, q.size(), IcvForm::Covered, icv);
  EXPECT_EQ(memcmp(icv, a + 12, 12), 0);
  // These are the low identification byte's neighbour at 4, the TTL at 8 and the last source byte
  // at 15. Each is changed in a fresh copy, so one change cannot hide another.
  for (size_t i : {4, 8, 15}) {
    std::vector<unsigned char> r(f.begin() + 18, f.end());
    r[i] ^= 1;
    ahIcv(p.key, r.data(), 20, r.size(), IcvForm::Covered, icv);
    EXPECT_NE(memcmp(icv, a + 12, 12), 0) << "byte " << i;
  }
}

TEST(Ah, EitherIcvFormIsAccepted) {
  AdvertParams me = v2(2, "key");
  std::vector<unsigned char> ip = ipPart(frame(peerOf(me), 100, 3));
  unsigned char icv[12];
  ahIcv(me.key, ip.data(), 20, ip.size(), IcvForm::Zeroed, icv);
  // The ICV lies at 32, after 20 bytes of IP header and 12 of AH. The composer writes the covered
  // form; this turns the packet into one from a sender that uses the other form.
  memcpy(ip.data() + 32, icv, 12);
  AhReplay replay;
  EXPECT_EQ(recv4(me, ip, &replay, 1).verdict, Verdict::Accept);
  // The zeroed form does not cover the identification; the covered form does.
  ip[5] ^= 1;
  fixIpChecksum(ip);
  // No replay store is passed because number 3 was accepted just above and would now be refused as
  // a repeat.
  EXPECT_EQ(recv4(me, ip, nullptr, 1).verdict, Verdict::Accept);
  std::vector<unsigned char> c = ipPart(frame(peerOf(me), 100, 3));
  c[5] ^= 1;
  fixIpChecksum(c);
  // The same one-bit change that the zeroed form let through breaks the covered form, so neither
  // form matches.
  EXPECT_EQ(std::string(recv4(me, c, nullptr, 1).detail.c_str()), "recv ah: bad digest");
}

TEST(Ah, ReplayAndDigest) {
  AdvertParams me = v2(2, "key");
  AdvertParams peer = peerOf(me);
  AhReplay replay;
  replay.setSilence(3000);
  ASSERT_EQ(recv4(me, ipPart(frame(peer, 100, 5)), &replay, 10).verdict, Verdict::Accept);

  // Equal numbers are refused as well as lower ones. The warning text stays general, while detail
  // names the cause.
  RecvResult r = recv4(me, ipPart(frame(peer, 100, 5)), &replay, 20);
  EXPECT_EQ(r.verdict, Verdict::Warn);
  EXPECT_EQ(std::string(r.text.c_str()), "received packet from 10.0.0.2 AH authentication failed");
  EXPECT_EQ(std::string(r.detail.c_str()), "recv ah: bad seq num: 5 <= 5");
  EXPECT_EQ(recv4(me, ipPart(frame(peer, 100, 4)), &replay, 20).verdict, Verdict::Warn);
  r = recv4(me, ipPart(frame(peer, 100, 6)), &replay, 30);
  EXPECT_EQ(r.verdict, Verdict::Accept);
  EXPECT_EQ(r.ahSeq, 6u);

  // A packet refused for its digest does not move the stored number.
  AdvertParams forger = peerOf(v2(2, "guess"));
  // The number 1000 is far ahead. Were it stored before the digest check, the real peer's 7 would
  // be refused next and the peer shut out.
  r = recv4(me, ipPart(frame(forger, 100, 1000)), &replay, 40);
  EXPECT_EQ(std::string(r.detail.c_str()), "recv ah: bad digest");
  EXPECT_EQ(recv4(me, ipPart(frame(peer, 100, 7)), &replay, 50).verdict, Verdict::Accept);

  // A sender restarted after a silence longer than the re-base time starts again low.
  EXPECT_EQ(recv4(me, ipPart(frame(peer, 100, 1)), &replay, 50 + 2999).verdict, Verdict::Warn);
  // Silence counts from the last accepted packet at 50. The one refused at 3049 does not restart
  // it, or this one would come only 2 ms later and be refused too.
  EXPECT_EQ(recv4(me, ipPart(frame(peer, 100, 1)), &replay, 50 + 3001).verdict, Verdict::Accept);

  // Other senders keep their own numbers.
  AdvertParams third = peer;
  third.primary = ip4("10.0.0.3");
  // The first peer's stored number is now 1 as well, so a store shared between senders would
  // refuse this as a repeat.
  EXPECT_EQ(recv4(me, ipPart(frame(third, 100, 1)), &replay, 3100).verdict, Verdict::Accept);
}

TEST(Ah, HeaderChecks) {
  AdvertParams me = v2(2, "key");
  std::vector<unsigned char> good = ipPart(frame(peerOf(me), 100, 9));
  struct Case {
    const char* name;
    // For the cut AH, 40 bytes leave 20 after the IP header where 24 are needed. Bytes 20, 21 and
    // 27 are the next header, the length and the end of the SPI, which has to equal the source
    // address.
    std::function<void(std::vector<unsigned char>&)> edit;
    Verdict verdict;
    std::string detail;
  } cases[] = {
      {"plain VRRP", [](std::vector<unsigned char>& p) { p[9] = 112, fixIpChecksum(p); }, Verdict::Print, ""},
      {"AH cut short", [](std::vector<unsigned char>& p) { p.resize(40), p[2] = 0, p[3] = 40; }, Verdict::Print, ""},
      {"next header", [](std::vector<unsigned char>& p) { p[20] = 6; }, Verdict::Warn, "recv ah: bad nextproto: 6"},
      {"length", [](std::vector<unsigned char>& p) { p[21] = 5; }, Verdict::Warn, "recv ah: bad len: 5 != 4"},
      {"SPI", [](std::vector<unsigned char>& p) { p[27] = 9; }, Verdict::Warn,
       "recv ah: bad spi: 10.0.0.9 != 10.0.0.2"},
      {"ICV", [](std::vector<unsigned char>& p) { p[40] ^= 0x80; }, Verdict::Warn, "recv ah: bad digest"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> p = good;
    c.edit(p);
    AhReplay replay;
    RecvResult r = recv4(me, p, &replay, 1);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(std::string(r.detail.c_str()), c.detail) << c.name;
    }
    // A refused packet must not create an entry, or bad packets could fill the bounded peer list.
    EXPECT_EQ(replay.size(), 0u) << c.name;
  }
}

TEST(AhReplay, BoundedPeerList) {
  AhReplay r;
  r.setSilence(1000);
  // Sender i is accepted with number 5 at time i, so a higher sender is a more recent one.
  for (unsigned i = 0; i < 100; ++i) r.accept(i, 5, i);
  EXPECT_EQ(r.size(), AhReplay::kMaxPeers);
  uint32_t last = 0;
  EXPECT_FALSE(r.check(99, 5, 100, &last));  // the newest are kept
  EXPECT_EQ(last, 5u);
  // Sender 0 was last heard 100 ms ago, well within the silence of 1000, so number 1 passes only
  // because its entry with 5 is gone.
  EXPECT_TRUE(r.check(0, 1, 100, &last));  // the oldest made room
}

TEST(Announce, GratuitousArp) {
  MacAddr mac{{0, 0, 0x5e, 0, 1, 7}};
  unsigned char f[kGarpLen];
  garpFrame(mac, ip4("10.0.0.100"), f);
  // A broadcast ARP request in which sender and target address are both the virtual one. The
  // target MAC stays zero, and neighbours learn the sender's MAC from it.
  const unsigned char want[kGarpLen] = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0x5e, 0, 1, 7, 0x08, 0x06,  //
      0, 1, 8, 0, 6, 4, 0, 1, 0, 0, 0x5e, 0, 1, 7, 10, 0, 0, 100,            //
      0, 0, 0, 0, 0, 0, 10, 0, 0, 100};
  EXPECT_EQ(memcmp(f, want, kGarpLen), 0);
}

TEST(Announce, UnsolicitedNeighbourAdvertisement) {
  MacAddr mac{{0, 0, 0x5e, 0, 2, 7}};
  IPAddr6 t = ip6("2001:db8::1");
  unsigned char f[kNaLen];
  unsolicitedNa(mac, t, f);
  // 33:33:00:00:00:01 is the Ethernet form of the all-nodes group, and 86dd marks IPv6.
  EXPECT_EQ(memcmp(f, "\x33\x33\x00\x00\x00\x01\x00\x00\x5e\x00\x02\x07\x86\xdd", 14), 0);
  const unsigned char* ip = f + 14;
  EXPECT_EQ(ip[6], 58);
  EXPECT_EQ(ip[7], 255);
  // The source is the announced address itself, not the router's own link-local address.
  EXPECT_EQ(memcmp(ip + 8, t.b, 16), 0);
  const unsigned char* icmp = ip + 40;
  EXPECT_EQ(icmp[0], 136);
  // a0 sets the router and override flags. The solicited flag, 40, stays clear because nobody
  // asked.
  EXPECT_EQ(icmp[4], 0xa0);
  EXPECT_EQ(memcmp(icmp + 8, t.b, 16), 0);
  // Option 2 carries the target's MAC; its length of 1 counts units of 8 bytes.
  EXPECT_EQ(memcmp(icmp + 24, "\x02\x01\x00\x00\x5e\x00\x02\x07", 8), 0);
  unsigned char pseudo[40] = {};
  memcpy(pseudo, ip + 8, 32);
  pseudo[35] = 32;
  pseudo[39] = 58;
  EXPECT_EQ(zl::checksumFinish(zl::checksumPart(icmp, 32, zl::checksumPart(pseudo, 40, 0))), 0);
}
