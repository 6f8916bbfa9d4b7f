// CDP frames: what is sent, the checksum rule for odd lengths, and the
// checks on received frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "services/discovery/bytes.h"
#include "services/discovery/cdp.h"

namespace {

CdpAnnounce sample() {
  CdpAnnounce a;
  a.src = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  a.identity = "edge";
  a.portId = "bridge1/ether1";
  a.version = "7.1";
  a.platform = "Ombrelix";
  a.ipv4 = htonl(0xc0a80101);
  return a;
}

// A frame built from TLV bytes, with the 802.3 length and checksum set.
std::vector<uint8_t> frame(const std::vector<uint8_t>& tlvs, uint8_t version = 1, uint8_t ttl = 180) {
  // Bytes 0 to 13 are the Ethernet header, 14 to 21 the LLC/SNAP header, and 22 to 25 the CDP
  // version, TTL and checksum. The TLVs start at 26.
  std::vector<uint8_t> f = {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc, 0x02, 0, 0, 0, 0, 9, 0, 0,
                            0xaa, 0xaa, 0x03, 0x00, 0x00, 0x0c, 0x20, 0x00, version, ttl, 0, 0};
  f.insert(f.end(), tlvs.begin(), tlvs.end());
  // The 802.3 length leaves out the 14 header bytes: a 7-byte TLV makes a 33-byte frame with
  // length 19.
  putBe16(f.data() + 12, uint16_t(f.size() - 14));
  // Must come last, while the checksum field is still zero and the TLVs are in place, since the
  // sum covers everything from byte 22.
  putBe16(f.data() + 24, cdpChecksum(f.data() + 22, unsigned(f.size() - 22)));
  return f;
}
std::vector<uint8_t> tlv(uint16_t type, const std::vector<uint8_t>& v) {
  std::vector<uint8_t> t(4);
  putBe16(t.data(), type);
  // The length field counts its own four header bytes, so "peer" is stored with length 8.
  putBe16(t.data() + 2, uint16_t(v.size() + 4));
  t.insert(t.end(), v.begin(), v.end());
  return t;
}
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TEST(Cdp, ComposedFrameReadsBack) {
  uint8_t f[CDP_FRAME_MAX];
  unsigned n = cdpCompose(sample(), f);
  EXPECT_EQ(getBe16(f + 12), n - 14);
  EXPECT_EQ(memcmp(f, cdpMulticast.b, 6), 0);
  EXPECT_EQ(f[22], 1);
  EXPECT_EQ(f[23], 120);
  CdpNeighbour nb;
  ASSERT_EQ(cdpParse(f, n, nb), CdpError::None);
  EXPECT_EQ(nb.src, sample().src);
  EXPECT_EQ(nb.ttl, 120);
  EXPECT_EQ(nb.identity, "edge");
  EXPECT_EQ(nb.portId, "bridge1/ether1");
  EXPECT_EQ(nb.version, "7.1");
  EXPECT_EQ(nb.platform, "Ombrelix");
  EXPECT_EQ(nb.ipv4, htonl(0xc0a80101));
  // Stays at -1 when the walk meets no tag with too small a length.
  EXPECT_EQ(nb.shortTag, -1);

  // nb still holds the address from the first parse, so the zero below also shows that a new parse
  // does not keep old values.
  CdpAnnounce a = sample();
  a.ipv4 = 0;
  n = cdpCompose(a, f);
  ASSERT_EQ(cdpParse(f, n, nb), CdpError::None);
  EXPECT_EQ(nb.ipv4, 0u) << "no Addresses TLV";
}

TEST(Cdp, OversizedTextsAreLeftOutWithinTheFrameBound) {
  CdpAnnounce a = sample();
  // The identity fits by itself but leaves too little room for the version. The platform must
  // still appear, so one text being left out does not drop the others.
  a.identity = string(1500, 'i');
  a.version = string(1000, 'v');
  uint8_t f[CDP_FRAME_MAX];
  unsigned n = cdpCompose(a, f);
  EXPECT_LE(n, CDP_FRAME_MAX);
  CdpNeighbour nb;
  ASSERT_EQ(cdpParse(f, n, nb), CdpError::None);
  EXPECT_EQ(nb.identity.size(), 1500u);
  EXPECT_TRUE(nb.version.empty());
  EXPECT_EQ(nb.platform, "Ombrelix");
}

TEST(Cdp, OddLengthChecksumUsesTheSignedLastByteRule) {
  // Odd CDP parts ending in a byte below and at or above 0x80: the frame is
  // accepted with the CDP sender's rule and refused with plain zero padding.
  for (uint8_t last : {uint8_t(0x41), uint8_t(0x80), uint8_t(0xfe)}) {
    // Three value bytes make a 7-byte TLV and, with the 4-byte CDP header, an odd part of 11
    // bytes.
    auto f = frame(tlv(1, {'a', 'b', last}));
    ASSERT_EQ((f.size() - 22) % 2, 1u);
    CdpNeighbour nb;
    EXPECT_EQ(cdpParse(f.data(), unsigned(f.size()), nb), CdpError::None) << int(last);
    // The RFC 1071 padding (b 00) gives another sum for every last byte.
    std::vector<uint8_t> padded(f.begin() + 22, f.end());
    // These two bytes are the checksum field, which has to be zero while the sum is computed.
    padded[2] = padded[3] = 0;
    // Makes 12 bytes, or six whole words; a last byte of 0x41 is summed as 0x4100.
    padded.push_back(0);
    uint32_t s = 0;
    for (size_t i = 0; i < padded.size(); i += 2) s += uint32_t(padded[i]) << 8 | padded[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    uint16_t plain = uint16_t(~s);
    // Only the checksum changes, so the refusal below can have no other cause.
    putBe16(f.data() + 24, plain);
    EXPECT_EQ(cdpParse(f.data(), unsigned(f.size()), nb), CdpError::Ignored) << int(last);
  }
}

TEST(Cdp, ReceivedFrameChecks) {
  // The cases that damage a finished frame work on copies of this one and leave its checksum as it
  // was. The two broken tags are put in before frame() runs, so their checksum is right and the
  // tag walk is what refuses them. Length 11 is one less than the 8 LLC/SNAP bytes and the 4-byte
  // CDP header need.
  auto good = frame(cat({tlv(1, text("peer")), tlv(3, text("Gi0/1"))}));
  struct Case {
    const char* what;
    std::vector<uint8_t> f;
    CdpError err;
  } cases[] = {
      {"good", good, CdpError::None},
      {"version 2", frame(tlv(1, text("peer")), 2), CdpError::Ignored},
      {"checksum off by one", [&] { auto f = good; f[25] ^= 1; return f; }(), CdpError::Ignored},
      {"captured less than the 802.3 length", [&] { auto f = good; f.pop_back(); return f; }(), CdpError::LengthMismatch},
      {"shorter than an Ethernet header", std::vector<uint8_t>(good.begin(), good.begin() + 10), CdpError::LengthMismatch},
      {"802.3 length 11", [&] { auto f = good; putBe16(f.data() + 12, 11); return f; }(), CdpError::TooSmall},
      {"tag header cut", frame(cat({tlv(1, text("peer")), {0, 5}})), CdpError::IncompleteHeader},
      {"tag data past the end", [] { auto t = tlv(1, text("peer")); putBe16(t.data() + 2, 40); return frame(t); }(),
       CdpError::IncompleteData},
  };
  for (auto& c : cases) {
    CdpNeighbour nb;
    EXPECT_EQ(cdpParse(c.f.data(), unsigned(c.f.size()), nb), c.err) << c.what;
  }
}

TEST(Cdp, TooShortTagStopsTheWalkButKeepsWhatCameBefore) {
  // The middle tag has type 5 and length 2, less than its own header. The walk cannot step past
  // it, so the valid platform tag behind it is never read.
  auto f = frame(cat({tlv(1, text("peer")), {0, 5, 0, 2}, tlv(6, text("never"))}));
  CdpNeighbour nb;
  // A short tag is not an error for the frame: the parse succeeds and reports the bad length in
  // shortTag.
  ASSERT_EQ(cdpParse(f.data(), unsigned(f.size()), nb), CdpError::None);
  EXPECT_EQ(nb.shortTag, 2);
  EXPECT_EQ(nb.identity, "peer");
  EXPECT_TRUE(nb.platform.empty());
}

TEST(Cdp, AddressesTlv) {
  // Builds one address entry: protocol type, protocol length, protocol, a two-byte address length,
  // then the address. The IPv4 entry is 1, 1, 0xcc, 0, 4, 10, 1, 2, 3.
  auto entry = [](uint8_t ptype, std::vector<uint8_t> proto, std::vector<uint8_t> addr) {
    std::vector<uint8_t> e = {ptype, uint8_t(proto.size())};
    e.insert(e.end(), proto.begin(), proto.end());
    e.push_back(uint8_t(addr.size() >> 8));
    e.push_back(uint8_t(addr.size()));
    e.insert(e.end(), addr.begin(), addr.end());
    return e;
  };
  // The entry count is four bytes, high byte first, which is why a value of three bytes holds no
  // address.
  auto count = [](uint32_t n) { return std::vector<uint8_t>{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; };
  std::vector<uint8_t> ip = {10, 1, 2, 3};
  // A 28-byte entry with an 8-byte protocol, so finding the IPv4 entry behind it depends on
  // stepping by both length fields.
  std::vector<uint8_t> ipv6e = entry(2, {0xaa, 0xaa, 0x03, 0, 0, 0, 0x86, 0xdd}, std::vector<uint8_t>(16, 0xfe));
  // A want of 0 means that no IPv4 address was found. The walk ends at the count or at the end of
  // the value, whichever comes first: a count of 1 hides the second entry, while a huge count
  // still yields the one entry present.
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
    uint32_t want;
  } cases[] = {
      {"one IPv4", cat({count(1), entry(1, {0xcc}, ip)}), htonl(0x0a010203)},
      {"IPv6 first, then IPv4", cat({count(2), ipv6e, entry(1, {0xcc}, ip)}), htonl(0x0a010203)},
      {"count bounds the walk", cat({count(1), ipv6e, entry(1, {0xcc}, ip)}), 0},
      {"IPv4 with address length 5", cat({count(1), entry(1, {0xcc}, {10, 1, 2, 3, 4})}), 0},
      {"entry cut", cat({count(1), [&] { auto e = entry(1, {0xcc}, ip); e.pop_back(); return e; }()}), 0},
      {"three value bytes", {0, 0, 1}, 0},
      {"huge count", cat({count(0xffffffff), entry(1, {0xcc}, ip)}), htonl(0x0a010203)},
  };
  for (auto& c : cases) {
    auto f = frame(tlv(2, c.value));
    CdpNeighbour nb;
    // A malformed Addresses value costs only the address; the frame itself is still accepted.
    ASSERT_EQ(cdpParse(f.data(), unsigned(f.size()), nb), CdpError::None) << c.what;
    EXPECT_EQ(nb.ipv4, c.want) << c.what;
  }
}

}  // namespace
