// The own discovery datagram and its IPv4 frame: composing, the entry walk
// and the frame checks.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "platform/qmsg/checksum.h"
#include "services/discovery/bytes.h"
#include "services/discovery/own_frame.h"
#include "services/discovery/own_proto.h"

namespace {

// Builds a datagram by hand: the sequence number in little-endian order, then the entries as
// given. Nothing is checked, so tests can also make malformed ones.
std::vector<uint8_t> payload(std::initializer_list<std::vector<uint8_t>> entries, uint32_t seq = 7) {
  std::vector<uint8_t> p(4);
  putLe32(p.data(), seq);
  for (auto& e : entries) p.insert(p.end(), e.begin(), e.end());
  return p;
}
// Type and length are big-endian and the length covers the value alone: entry(5, "abc") gives 00
// 05 00 03 61 62 63.
std::vector<uint8_t> entry(uint16_t type, const std::string& v) {
  // Sized once and filled in place (GCC 12 warns, wrongly, about appending
  // to a 4-byte vector).
  std::vector<uint8_t> e(4 + v.size());
  putBe16(e.data(), type);
  putBe16(e.data() + 2, uint16_t(v.size()));
  std::copy(v.begin(), v.end(), e.begin() + 4);
  return e;
}

OwnAnnounce sample() {
  OwnAnnounce a;
  a.mac = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  // 5 is 1 + 4, so the entries for kinds 1 and 4 are expected and the one for kind 2 is not.
  a.unpackMask = 5;
  a.agrSize = 1500;
  a.identity = "edge";
  a.version = "7.1";
  a.platform = "Ombrelix";
  a.systemId = "SYS-1";
  a.board = "RB1";
  a.uptime = 3600;
  a.ipv6Open = true;
  IPAddr6 x{};
  x.b[0] = 0xfe, x.b[1] = 0x80, x.b[15] = 1;
  a.ipv6.push_back(x);
  a.ifName = "bridge1/ether1";
  a.ipv4 = htonl(0x0a000001);
  return a;
}

TEST(OwnProto, ComposedDatagramReadsBack) {
  OwnAnnounce a = sample();
  uint8_t buf[OWN_MAX_PAYLOAD];
  unsigned n = ownCompose(a, 42, buf);
  OwnDatagram d;
  ASSERT_TRUE(ownParse(buf, n, d));
  EXPECT_EQ(d.seq, 42u);
  EXPECT_EQ(memcmp(d.fixed(OWN_MAC, 6), a.mac.b, 6), 0);
  EXPECT_TRUE(d.has(OWN_UNPACK1));
  EXPECT_FALSE(d.has(OWN_UNPACK2));
  EXPECT_TRUE(d.has(OWN_UNPACK4));
  // The numbers inside entries are little-endian, unlike the entry headers; the IPv4 address below
  // is compared as raw bytes because it is already in network order.
  EXPECT_EQ(getLe32(d.fixed(OWN_AGRSIZE, 4)), 1500u);
  EXPECT_EQ(d.text(OWN_IDENTITY), "edge");
  EXPECT_EQ(d.text(OWN_VERSION), "7.1");
  EXPECT_EQ(d.text(OWN_PLATFORM), "Ombrelix");
  EXPECT_EQ(d.text(OWN_SYSID), "SYS-1");
  EXPECT_EQ(d.text(OWN_BOARD), "RB1");
  EXPECT_EQ(d.text(OWN_IFNAME), "bridge1/ether1");
  EXPECT_EQ(getLe32(d.fixed(OWN_UPTIME, 4)), 3600u);
  EXPECT_EQ(*d.fixed(OWN_IPV6_OPEN, 1), 1);
  EXPECT_EQ(memcmp(d.fixed(OWN_IPV6, 16), a.ipv6[0].b, 16), 0);
  EXPECT_EQ(memcmp(d.fixed(OWN_IPV4, 4), &a.ipv4, 4), 0);
  EXPECT_FALSE(d.has(OWN_REQUEST));

  // No MAC, no packer entry, no IPv4 address: those entries are left out.
  a.mac = MacAddr{};
  a.unpackMask = 0;
  a.ipv4 = 0;
  n = ownCompose(a, 0, buf);
  // d still holds the first datagram's entries, so the checks below also need ownParse to clear
  // them.
  ASSERT_TRUE(ownParse(buf, n, d));
  // agrSize is still 1500 here; its entry goes away because the unpack mask is 0.
  for (unsigned t : {OWN_MAC, OWN_UNPACK1, OWN_UNPACK4, OWN_AGRSIZE, OWN_IPV4}) EXPECT_FALSE(d.has(t)) << t;
}

TEST(OwnProto, LongTextsStopAtTheLimitButLaterShortEntriesStillGo) {
  OwnAnnounce a = sample();
  a.identity = std::string(400, 'i').c_str();
  a.version = std::string(400, 'v').c_str();
  a.board = std::string(400, 'b').c_str();
  IPAddr6 x = a.ipv6[0];
  for (int i = 0; i < 40; i++) a.ipv6.push_back(x);
  uint8_t buf[OWN_MAX_PAYLOAD];
  // The bytes add up as 4 for the sequence, 10 MAC, 4 + 4 unpack kinds, 8 size, 404 identity, 404
  // version, 12 platform, 9 system id, 8 uptime, 5 IPv6 flag, 7 times 20 for IPv6 addresses and 8
  // IPv4: 1020. The 404-byte board entry is skipped without ending the composition.
  unsigned n = ownCompose(a, 1, buf);
  EXPECT_LE(n, OWN_MAX_PAYLOAD);
  OwnDatagram d;
  ASSERT_TRUE(ownParse(buf, n, d));
  EXPECT_EQ(d.e[OWN_IDENTITY].len, 400u);
  EXPECT_EQ(d.e[OWN_VERSION].len, 400u);
  EXPECT_FALSE(d.has(OWN_BOARD));
  EXPECT_TRUE(d.has(OWN_SYSID));
  // Seven of the 41 IPv6 entries fit; the 18-byte name then does not, the
  // 8-byte IPv4 entry after it does.
  EXPECT_EQ(n, 1020u);
  EXPECT_FALSE(d.has(OWN_IFNAME));
  EXPECT_TRUE(d.fixed(OWN_IPV4, 4));
}

TEST(OwnProto, EntryWalk) {
  // Entries must fill the datagram exactly. One to three bytes left over cannot hold a 4-byte
  // entry header, and a value must not be shorter than its length says: with the last byte of
  // "abc" removed, the header still asks for 3 bytes and only 2 remain. A bare sequence number is
  // valid; fewer than 4 bytes are not.
  struct Case {
    const char* what;
    std::vector<uint8_t> p;
    bool ok;
  } cases[] = {
      {"ends exactly", payload({entry(5, "abc"), entry(16, "")}), true},
      {"sequence only", payload({}), true},
      {"three bytes", {1, 2, 3}, false},
      {"one trailing byte", [] { auto p = payload({entry(5, "a")}); p.push_back(0); return p; }(), false},
      {"three trailing bytes", [] { auto p = payload({entry(5, "a")}); p.insert(p.end(), {0, 5, 0}); return p; }(), false},
      {"value past the end", [] { auto p = payload({entry(5, "abc")}); p.pop_back(); return p; }(), false},
      {"types 18 and above skipped", payload({entry(18, "x"), entry(0xffff, "yy"), entry(0, "")}), true},
  };
  for (auto& c : cases) {
    OwnDatagram d;
    EXPECT_EQ(ownParse(c.p.data(), unsigned(c.p.size()), d), c.ok) << c.what;
  }
}

// A sequence of 0 makes every neighbour answer at once, so counting past the
// top goes back to 1.
TEST(OwnProto, SequenceWrapsToOneNeverZero) {
  // The middle row shows that the counter is unsigned: passing 0x7FFFFFFF is an ordinary step, and
  // only the top value skips 0.
  struct {
    uint32_t seq, next;
  } cases[] = {{0, 1}, {1, 2}, {0x7FFFFFFFu, 0x80000000u}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}};
  for (const auto& c : cases) EXPECT_EQ(ownNextSeq(c.seq), c.next) << std::hex << c.seq;
}

TEST(OwnProto, LastEntryOfATypeCounts) {
  // Type 6 has no value, so its presence alone is the request; type 20 is passed over without
  // failing the parse.
  auto p = payload({entry(5, "first"), entry(6, ""), entry(5, "second"), entry(20, "zz")}, 0);
  OwnDatagram d;
  ASSERT_TRUE(ownParse(p.data(), unsigned(p.size()), d));
  EXPECT_EQ(d.seq, 0u);
  EXPECT_EQ(d.text(OWN_IDENTITY), "second");
  EXPECT_TRUE(d.has(OWN_REQUEST));
  // fixed returns null for an entry that did not arrive, so callers must test the pointer before
  // reading through it.
  EXPECT_EQ(d.fixed(OWN_UPTIME, 4), nullptr);
}

TEST(OwnFrame, BuiltFrameCarriesValidChecksumsAndReadsBack) {
  uint8_t pl[OWN_MAX_PAYLOAD];
  unsigned n = ownCompose(sample(), 9, pl);
  // Both forms are built: with an Ethernet header in front, and starting directly at the IPv4
  // header.
  for (bool eth : {true, false}) {
    uint8_t f[OWN_FRAME_MAX];
    MacAddr mac{{0x02, 0, 0, 0, 0, 7}};
    unsigned len = ownBuildFrame(pl, n, htonl(0x0a000001), eth, mac, f);
    // 28 is 20 bytes of IPv4 header plus 8 of UDP header.
    ASSERT_EQ(len, n + 28 + (eth ? 14 : 0));
    const uint8_t* ip = f + (eth ? 14 : 0);
    // Summing a header together with its stored checksum finishes at 0 when the checksum is right.
    EXPECT_EQ(zl::checksumFinish(zl::checksumPart(ip, 20)), 0) << "IPv4 header checksum";
    // The UDP checksum over pseudo-header and datagram, stored value included, folds to 0.
    uint8_t pseudo[12];
    // The pseudo-header is the source and destination address (8 bytes from offset 12 of the IPv4
    // header), a zero byte, protocol 17 for UDP and the UDP length, which includes its 8-byte
    // header.
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0, pseudo[9] = 17;
    putBe16(pseudo + 10, uint16_t(n + 8));
    // The sum of the 12 pseudo-header bytes is passed in as the starting value, so both parts
    // count as one run.
    EXPECT_EQ(zl::checksumFinish(zl::checksumPart(ip + 20, n + 8, zl::checksumPart(pseudo, 12))), 0);
    OwnFrame r;
    ASSERT_EQ(ownReadFrame(f, len, eth, r), OwnFrameError::None);
    EXPECT_EQ(r.len, n);
    EXPECT_EQ(memcmp(r.payload, pl, n), 0);
    EXPECT_EQ(r.srcIp, htonl(0x0a000001));
    // Without an Ethernet header there is no source MAC to read, and the field must come back all
    // zero.
    EXPECT_EQ(r.srcMac, eth ? mac : MacAddr{});
  }
}

TEST(OwnFrame, ReceivedFrameChecks) {
  uint8_t pl[8] = {0};
  uint8_t f[OWN_FRAME_MAX];
  unsigned len = ownBuildFrame(pl, sizeof pl, 0, true, MacAddr{}, f);
  // The whole frame is 14 + 20 + 8 + 8 = 50 bytes with an IPv4 total length of 36. Captured one
  // byte short, only 35 bytes follow the Ethernet header and the total no longer fits. A total of
  // 28 covers just the two headers, and at least one data byte is required.
  struct Case {
    const char* what;
    unsigned len;
    uint16_t total;
    OwnFrameError err;
  } cases[] = {
      {"whole", len, uint16_t(len - 14), OwnFrameError::None},
      {"no room for the IPv4 header", 14 + 19, uint16_t(len - 14), OwnFrameError::NoIpHeader},
      {"shorter than the Ethernet header", 10, uint16_t(len - 14), OwnFrameError::NoIpHeader},
      {"total length beyond the capture", len - 1, uint16_t(len - 14), OwnFrameError::BadIpHeader},
      {"no UDP data", len, 28, OwnFrameError::TooShort},
      {"total below the headers", len, 20, OwnFrameError::TooShort},
  };
  for (auto& c : cases) {
    uint8_t g[OWN_FRAME_MAX];
    memcpy(g, f, len);
    // The IPv4 total length is at offset 2 of its header, so at 16 in the frame. Each case patches
    // a fresh copy, which keeps one row from affecting the next.
    putBe16(g + 16, c.total);
    OwnFrame r;
    EXPECT_EQ(ownReadFrame(g, c.len, true, r), c.err) << c.what;
  }
}

}  // namespace
