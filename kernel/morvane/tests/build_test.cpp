// The packet builder in user space: the frames it writes are checked against
// checksums computed here byte by byte (big-endian word sums, independent of
// the builder's memory-order sums), and the stream check refuses every record
// that would make the builder write outside the frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "morvane_build.h"

namespace {

// Tests the packet builder through a fixture that holds one stream record, its writer chain and a
// random generator with a fixed seed, so that runs repeat. The frame tests edit the record, let
// frame() build one or more frames, and compare bytes or add them up with the helpers below. A
// range that includes its own correct checksum sums to 0xFFFF, and this is how the IPv4, UDP, TCP
// and footer checksums are verified. Other tests hand the stream check records to accept or
// refuse, or call the footer checksum directly.
constexpr uint32_t kNone = MORVANE_NO_OFFSET;

// Big-endian one's-complement sum of bytes, folded (not complemented).
uint32_t beSum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += (uint32_t(p[i]) << 8) | p[i + 1];
  // An odd last byte is the high half of a word padded with zero: bytes 12 34 56 (hex) give 0x1234
  // + 0x5600 = 0x6834.
  if (n & 1) acc += uint32_t(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Sum of the IPv4 or IPv6 pseudo-header for a transport of tlen bytes.
uint32_t pseudo4(const uint8_t* ip, uint32_t tlen, uint8_t proto) {
  // Bytes 12 to 19 of the IPv4 header are the source and destination addresses. The length is
  // added as a single word, which works because an IPv4 length is below 65536.
  uint32_t acc = beSum(ip + 12, 8);
  acc += proto + tlen;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}
uint32_t pseudo6(const uint8_t* ip, uint32_t tlen, uint8_t proto) {
  uint32_t acc = beSum(ip + 8, 32);
  // The IPv6 pseudo-header has a 32-bit length, so its two halves are added as separate words.
  acc += (tlen >> 16) + (tlen & 0xFFFF) + proto;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}

// Starts with the header offsets and the footer checksum switched off, so a test turns on just
// what it needs. The header helpers copy a template and set the matching offsets; min_len and
// max_len are left to the test. Frames built from one object share its chain, sequence counter and
// generator, so their order matters.
struct Stream {
  morvane_build_stream s{};
  morvane_rng rng{};

  Stream() {
    morvane_stream_parameters& p = s.params;
    p.valid = 1;
    p.ip4_a_off = p.ip4_b_off = p.ip6_a_off = p.ip6_b_off = kNone;
    p.udp_off = p.tcp_off = kNone;
    p.footer_csum_from = MORVANE_NO_FOOTER_CSUM;
    s.tx_seq = 1;
    s.instance = 0xBEEF;
    morvane_rng_seed(&rng, 42);
  }
  morvane_stream_parameters& p() { return s.params; }

  void header(const std::vector<uint8_t>& h) {
    memcpy(p().header, h.data(), h.size());
    p().header_len = uint32_t(h.size());
  }
  // Ethernet + IPv4 (addresses 10.0.0.1 -> 10.0.0.2) + UDP 1000 -> 2000.
  void udp4() {
    std::vector<uint8_t> h(42, 0);
    // EtherType 0x0800, then version 4 with a 20-byte header, TTL 64 and protocol 17 for UDP. The
    // length and checksum fields stay zero here, since the writers have to fill them in.
    h[12] = 0x08;
    h[14] = 0x45;
    h[22] = 64;
    h[23] = 17;
    const uint8_t a[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(&h[26], a, 8);
    h[34] = 0x03; h[35] = 0xE8; h[36] = 0x07; h[37] = 0xD0;
    header(h);
    p().fix_ip4_a = 1;
    p().ip4_a_off = 14;
    p().udp_off = 34;
    p().udp_csum = 1;
  }
  // Ethernet + IPv6 (fd00::1 -> fd00::2) + UDP.
  void udp6() {
    std::vector<uint8_t> h(62, 0);
    // Next header 17 is UDP and the hop limit is 64. The addresses take bytes 22 to 37 and 38 to
    // 53, which puts the UDP header at 54.
    h[12] = 0x86; h[13] = 0xDD;
    h[14] = 0x60;
    h[20] = 17;
    h[21] = 64;
    h[22] = 0xFD; h[37] = 1;
    h[38] = 0xFD; h[53] = 2;
    h[54] = 0x03; h[55] = 0xE8; h[56] = 0x07; h[57] = 0xD0;
    header(h);
    p().fix_ip6_a = 1;
    p().ip6_a_off = 14;
    p().udp_off = 54;
    p().udp_csum = 1;
  }
  // Ethernet + IPv4 + TCP (20-byte header, data offset 5).
  void tcp4() {
    std::vector<uint8_t> h(54, 0);
    h[12] = 0x08;
    h[14] = 0x45; h[22] = 64; h[23] = 6;
    const uint8_t a[8] = {192, 168, 1, 1, 192, 168, 1, 2};
    memcpy(&h[26], a, 8);
    h[34] = 0x30; h[35] = 0x39; h[36] = 0x00; h[37] = 0x50;
    // The high nibble 5 counts 32-bit words, so the TCP header is 20 bytes long; 0x02 is the SYN
    // flag.
    h[46] = 0x50; h[47] = 0x02;
    header(h);
    p().fix_ip4_a = 1;
    p().ip4_a_off = 14;
    p().tcp_off = 34;
  }

  std::vector<uint8_t> frame() {
    // The chain is built once and then reused, because morvane_packet_builder_init returns 0 for a
    // chain that already exists.
    if (s.chain.count == 0) {
      EXPECT_EQ(morvane_packet_builder_init(&s), 1);
    }
    uint32_t len = morvane_frame_len(&s, &rng);
    // The 0xCC filling makes a byte that no writer touched differ from one written as zero.
    std::vector<uint8_t> f(len, 0xCC);
    morvane_write_frame(&s, &rng, f.data(), len);
    return f;
  }
};

TEST(MorvaneBuild, Ip4UdpFrameHasTheLengthsAndChecksumsAReceiverChecks) {
  // Length 61 leaves an odd number of UDP bytes, so the padded last byte is covered too.
  for (uint32_t len : {60u, 61u, 128u, 1514u}) {
    Stream st;
    st.udp4();
    st.p().min_len = st.p().max_len = len;
    st.p().fill = MORVANE_FILL_RANDOM;
    std::vector<uint8_t> f = st.frame();
    ASSERT_EQ(f.size(), len);
    const uint8_t* ip = &f[14];
    EXPECT_EQ(be16(ip + 2), len - 14) << len;
    EXPECT_EQ(beSum(ip, 20), 0xFFFFu) << "IPv4 header checksum, len " << len;
    const uint8_t* udp = &f[34];
    EXPECT_EQ(be16(udp + 4), len - 34);
    // A zero UDP checksum field means that the sender computed none, so it must not appear here.
    EXPECT_NE(be16(udp + 6), 0);
    EXPECT_EQ(beSum(udp, len - 34, pseudo4(ip, len - 34, 17)), 0xFFFFu) << "UDP checksum, len " << len;
  }
}

TEST(MorvaneBuild, Ip6UdpAndIp4TcpChecksumsUseTheirPseudoHeaders) {
  Stream u6;
  u6.udp6();
  u6.p().min_len = u6.p().max_len = 301;
  u6.p().fill = MORVANE_FILL_COUNT;
  std::vector<uint8_t> f = u6.frame();
  // The IPv6 payload length leaves out the 40-byte IPv6 header, so it equals the UDP length: 301 -
  // 54 = 247, an odd number of bytes to sum.
  EXPECT_EQ(be16(&f[18]), 301 - 14 - 40);
  EXPECT_EQ(be16(&f[58]), 301 - 54);
  EXPECT_EQ(beSum(&f[54], 301 - 54, pseudo6(&f[14], 301 - 54, 17)), 0xFFFFu);

  Stream t4;
  t4.tcp4();
  t4.p().min_len = t4.p().max_len = 99;
  t4.p().fill = MORVANE_FILL_BYTE;
  t4.p().fill_byte = 0xA5;
  f = t4.frame();
  // The headers end at byte 54, so byte 60 belongs to the fill.
  EXPECT_EQ(f[60], 0xA5);
  EXPECT_EQ(beSum(&f[34], 99 - 34, pseudo4(&f[14], 99 - 34, 6)), 0xFFFFu);
}

// A payload word set to the checksum that the frame has with the word zero
// makes the transport sum come out as zero: UDP then sends 0xFFFF, TCP 0.
TEST(MorvaneBuild, ZeroTransportChecksumIsSentAsFFFFForUdpAndZeroForTcp) {
  for (bool udp : {true, false}) {
    Stream st;
    if (udp) st.udp4(); else st.tcp4();
    uint32_t off = udp ? 34 : 34, hl = st.p().header_len, csum = udp ? 6 : 16;
    std::vector<uint8_t> h(st.p().header, st.p().header + hl);
    h.resize(hl + 2, 0);
    st.header(h);
    st.p().min_len = st.p().max_len = hl + 2;
    std::vector<uint8_t> f = st.frame();
    uint8_t c0 = f[off + csum], c1 = f[off + csum + 1];
    // If S is the sum with the word at zero, the checksum is ~S, and S + ~S = 0xFFFF has the
    // complement 0. The trick needs the word at an even distance from the transport header (8 or
    // 20 bytes here) and an unchanged frame length, which keeps the pseudo-header the same.
    h[hl] = c0;
    h[hl + 1] = c1;
    Stream again;
    if (udp) again.udp4(); else again.tcp4();
    again.header(h);
    again.p().min_len = again.p().max_len = hl + 2;
    f = again.frame();
    if (udp) {
      EXPECT_EQ(be16(&f[off + csum]), 0xFFFF) << "UDP";
    } else {
      EXPECT_EQ(be16(&f[off + csum]), 0) << "TCP";
    }
  }
}

TEST(MorvaneBuild, FooterCarriesItsFieldsAndAChecksumOverTheTail) {
  Stream st;
  st.udp4();
  st.p().min_len = 100;
  st.p().max_len = 200;
  st.p().stream = 0x0107;  // only the low byte goes into the footer
  st.p().footer = 1;
  st.p().footer_csum_from = 42;
  st.p().fill = MORVANE_FILL_RANDOM;
  st.s.run_id = 9;
  st.s.seq_check = 1;
  for (uint32_t n = 1; n <= 5; n++) {
    uint32_t before = morvane_now_ns32();
    std::vector<uint8_t> f = st.frame();
    uint32_t after = morvane_now_ns32();
    uint32_t L = uint32_t(f.size());
    ASSERT_GE(L, 100u);
    ASSERT_LT(L, 200u);
    // The footer is the last 18 bytes: checksum at 2, instance at 4, run id at 6, stream at 7,
    // covered length at 8, sequence at 10 and time at 14. Checksum and instance are compared in
    // memory order, the wider counters as big-endian.
    const uint8_t* t = &f[L - 18];
    EXPECT_EQ(t[0], 0x12);
    EXPECT_EQ(t[1], 0x35);
    uint16_t inst;
    memcpy(&inst, t + 4, 2);
    EXPECT_EQ(inst, 0xBEEF);
    EXPECT_EQ(t[6], 9);
    EXPECT_EQ(t[7], 0x07);
    EXPECT_EQ(be16(t + 8), L - 42);
    EXPECT_EQ(be32(t + 10), n) << "sequence";
    // Unsigned 32-bit differences survive a clock wrap: before 0xFFFFFFF0, stamp 0x10 and after
    // 0x20 give 0x20 <= 0x30.
    EXPECT_LE(be32(t + 14) - before, after - before) << "timestamp";
    // The checksum verifies over the tail as it stands (field included) ...
    EXPECT_EQ(beSum(&f[42], L - 42), 0xFFFFu);
    // ... and the receive side's computation finds the stored value.
    uint16_t stored;
    memcpy(&stored, t + 2, 2);
    EXPECT_EQ(morvane_footer_csum(f.data(), L, L - 42), stored);
    // The UDP checksum is written after the footer and still verifies.
    EXPECT_EQ(beSum(&f[34], L - 34, pseudo4(&f[14], L - 34, 17)), 0xFFFFu);
  }
}

TEST(MorvaneBuild, FooterWithoutChecksumOrSequenceLeavesThoseFieldsZero) {
  Stream st;
  st.udp4();
  st.p().min_len = st.p().max_len = 64;
  st.p().footer = 1;
  // The fixture starts tx_seq at 1, so a zero in the frame shows that the counter was not written.
  st.s.seq_check = 0;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> f = st.frame();
    const uint8_t* t = &f[64 - 18];
    EXPECT_EQ(t[2] | t[3] | t[8] | t[9], 0);
    EXPECT_EQ(be32(t + 10), 0u);
  }
}

TEST(MorvaneBuild, FrameLengthsComeFromMinToBelowMax) {
  Stream st;
  st.p().min_len = 64;
  // The upper limit is exclusive when it is above the minimum, so 64 and 65 leave 64 as the one
  // possible length. Tests that set both limits equal get exactly that length.
  st.p().max_len = 65;
  for (int i = 0; i < 200; i++) EXPECT_EQ(st.frame().size(), 64u);
  Stream r;
  r.p().min_len = 60;
  r.p().max_len = 70;
  std::set<size_t> seen;
  for (int i = 0; i < 2000; i++) seen.insert(r.frame().size());
  // Comparing whole sets proves both sides: each length from 60 to 69 turned up, and 70 did not.
  EXPECT_EQ(seen, (std::set<size_t>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69}));
}

TEST(MorvaneBuild, RangeAndRandomBitFieldsStayInTheirBounds) {
  Stream st;
  std::vector<uint8_t> h(40, 0);
  h[0] = 0xF0;  // random bits under mask 0x0F keep the high nibble
  st.header(h);
  st.p().min_len = st.p().max_len = 64;
  st.p().random_bits_count = 1;
  st.p().random_bits_offset[0] = 0;
  st.p().random_bits_mask[0] = 0x0F;
  st.p().range8_count = 1;
  // The three values are offset, base and span. Results run from base to base + span - 1, here 10
  // to 109.
  st.p().range8[0] = {1, 10, 100};
  st.p().range16_count = 2;
  st.p().range16[0] = {2, 1000, 0};  // full 16 bits, truncated
  st.p().range16[1] = {4, 5000, 7};
  st.p().range32_count = 1;
  st.p().range32[0] = {8, 0x10000000, 1000};
  std::set<uint32_t> r16b, lows;
  bool wrapped = false;
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> f = st.frame();
    EXPECT_EQ(f[0] & 0xF0, 0xF0);
    lows.insert(f[0] & 0x0F);
    EXPECT_GE(f[1], 10);
    EXPECT_LE(f[1], 109);
    // A draw of 64536 or more wraps, as 1000 + 64536 = 65536 is stored as 0. About 46 of 3000
    // frames should show it.
    if (be16(&f[2]) < 1000) wrapped = true;
    uint16_t v = be16(&f[4]);
    EXPECT_GE(v, 5000);
    EXPECT_LE(v, 5006);
    r16b.insert(v);
    uint32_t w = be32(&f[8]);
    EXPECT_GE(w, 0x10000000u);
    EXPECT_LT(w, 0x10000000u + 1000);
  }
  EXPECT_EQ(r16b.size(), 7u);
  EXPECT_EQ(lows.size(), 16u);
  EXPECT_TRUE(wrapped) << "1000 + a 16-bit value truncated to 16 bits wraps";
}

// The draw is cut to the field's width before the modulo: with span 300 an
// 8-bit field gets base + (draw & 0xFF), never base + (draw mod 300).
TEST(MorvaneBuild, RangeDrawIsCutToTheFieldWidthBeforeTheModulo) {
  Stream st;
  st.header(std::vector<uint8_t>(20, 0));
  st.p().min_len = st.p().max_len = 20;
  st.p().range8_count = 1;
  st.p().range8[0] = {3, 0, 300};
  st.p().range16_count = 1;
  st.p().range16[0] = {6, 2, 70000};
  bool differs = false;
  for (int i = 0; i < 500; i++) {
    // A copy of the generator predicts the draws that the frame will use. This relies on a fixed
    // frame length taking no draw and on the 8-bit range drawing before the 16-bit one.
    morvane_rng copy = st.rng;
    uint32_t d8 = morvane_rng_next(&copy), d16 = morvane_rng_next(&copy);
    std::vector<uint8_t> f = st.frame();
    ASSERT_EQ(f[3], uint8_t((d8 & 0xFF) % 300));
    ASSERT_EQ(be16(&f[6]), uint16_t(2 + (d16 & 0xFFFF) % 70000));
    // A draw of 300 tells the two rules apart: cut to 8 bits first it gives 44, while 300 mod 300
    // gives 0.
    if (uint8_t(d8 % 300) != f[3]) differs = true;
  }
  EXPECT_TRUE(differs);
}

TEST(MorvaneBuild, CountingFillStartsAtTheHeaderEnd) {
  Stream st;
  st.header(std::vector<uint8_t>(42, 0x11));
  st.p().min_len = st.p().max_len = 42 + 300;
  st.p().fill = MORVANE_FILL_COUNT;
  std::vector<uint8_t> f = st.frame();
  EXPECT_EQ(f[41], 0x11);
  // The count wraps with the byte: offset 297 holds 255 and offset 298 holds 0 again. The 300 fill
  // bytes are enough to reach that point.
  for (uint32_t i = 42; i < f.size(); i++) ASSERT_EQ(f[i], uint8_t(i - 42)) << i;
  // A frame no longer than the header gets no fill.
  Stream s2;
  s2.header(std::vector<uint8_t>(60, 0x22));
  s2.p().min_len = s2.p().max_len = 60;
  s2.p().fill = MORVANE_FILL_RANDOM;
  f = s2.frame();
  EXPECT_EQ(f, std::vector<uint8_t>(60, 0x22));
}

TEST(MorvaneBuild, ChainRunsTheWritersInOrderAndClears) {
  Stream st;
  st.udp4();
  st.p().min_len = st.p().max_len = 80;
  st.p().footer = 1;
  st.p().fill = 1;
  st.p().range16_count = 1;
  ASSERT_EQ(morvane_packet_builder_init(&st.s), 1);
  std::vector<uint8_t> kinds(st.s.chain.kind, st.s.chain.kind + st.s.chain.count);
  // The order matters: header fields change before checksums that cover them, the fill is in place
  // before the footer, and the UDP checksum comes last because it covers the UDP length, the fill
  // and the footer.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{MORVANE_W_RANGE16, MORVANE_W_IP4_A, MORVANE_W_FILL,
                                         MORVANE_W_FOOTER, MORVANE_W_UDP_LEN, MORVANE_W_UDP_CSUM}));
  EXPECT_EQ(morvane_packet_builder_init(&st.s), 0) << "a chain is built once";
  morvane_packet_builder_cleanup(&st.s);
  EXPECT_EQ(st.s.chain.count, 0u);
}

// One good record and the changes that each must be refused.
TEST(MorvaneBuild, StreamCheckRefusesRecordsThatReachOutsideTheFrame) {
  // The base record has a 42-byte header and a shortest frame of 64 bytes, so the 18-byte footer
  // starts at 46, clear of the header.
  auto good = [] {
    Stream st;
    st.udp4();
    st.p().min_len = 64;
    st.p().max_len = 1514;
    st.p().footer = 1;
    st.p().footer_csum_from = 42;
    st.p().rate_pps = 100;
    return st;
  };
  const char* why = nullptr;
  {
    Stream st = good();
    EXPECT_EQ(morvane_stream_check(&st.p(), 1514, 14, &why), 0) << (why ? why : "");
  }
  struct Case {
    const char* name;
    void (*edit)(morvane_stream_parameters&);
  };
  // Each edit is applied to a fresh copy of the good record. Positions are tested against min_len,
  // the shortest frame that can occur, and several miss by one byte: 63 + 2, 61 + 4, 45 + 20, 25 +
  // 40 and 57 + 8 all come to 65.
  const Case cases[] = {
      {"header above 256", [](morvane_stream_parameters& p) { p.header_len = 257; p.min_len = 300; }},
      {"header above min", [](morvane_stream_parameters& p) { p.min_len = 41; }},
      {"min above max", [](morvane_stream_parameters& p) { p.min_len = 100; p.max_len = 99; }},
      {"max above limit", [](morvane_stream_parameters& p) { p.max_len = 1515; }},
      {"below link header", [](morvane_stream_parameters& p) { p.header_len = 0; p.min_len = 13;
                                                               p.ip4_a_off = p.udp_off = kNone;
                                                               p.fix_ip4_a = p.udp_csum = p.footer = 0; }},
      {"negative rate", [](morvane_stream_parameters& p) { p.rate_pps = -1; }},
      {"17 random bits", [](morvane_stream_parameters& p) { p.random_bits_count = 17; }},
      {"17 range8", [](morvane_stream_parameters& p) { p.range8_count = 17; }},
      {"17 range16", [](morvane_stream_parameters& p) { p.range16_count = 17; }},
      {"17 range32", [](morvane_stream_parameters& p) { p.range32_count = 17; }},
      {"random bit at min", [](morvane_stream_parameters& p) { p.random_bits_count = 1;
                                                               p.random_bits_offset[0] = 64; }},
      {"range8 at min", [](morvane_stream_parameters& p) { p.range8_count = 1; p.range8[0].offset = 64; }},
      {"range16 across min", [](morvane_stream_parameters& p) { p.range16_count = 1; p.range16[0].offset = 63; }},
      {"range32 across min", [](morvane_stream_parameters& p) { p.range32_count = 2; p.range32[1].offset = 61; }},
      {"range32 offset wraps", [](morvane_stream_parameters& p) { p.range32_count = 1;
                                                                  // In 32 bits 0xFFFFFFFE + 4 is 2, so a check that
                                                                  // simply added the field size would take this offset
                                                                  // for a valid one.
                                                                  p.range32[0].offset = 0xFFFFFFFE; }},
      {"ip4 a across min", [](morvane_stream_parameters& p) { p.ip4_a_off = 45; }},
      {"ip4 a unfixed still read", [](morvane_stream_parameters& p) { p.fix_ip4_a = 0; p.ip4_a_off = 50; }},
      {"ip4 b across min", [](morvane_stream_parameters& p) { p.fix_ip4_b = 1; p.ip4_b_off = 45; }},
      {"ip6 a across min", [](morvane_stream_parameters& p) { p.ip6_a_off = 25; }},
      {"ip6 b across min", [](morvane_stream_parameters& p) { p.ip6_b_off = 25; }},
      {"fix without header", [](morvane_stream_parameters& p) { p.fix_ip6_a = 1; }},
      {"udp across min", [](morvane_stream_parameters& p) { p.udp_off = 57; }},
      {"tcp across min", [](morvane_stream_parameters& p) { p.tcp_off = 45; }},
      {"footer over min", [](morvane_stream_parameters& p) { p.header_len = 14; p.min_len = 17;
                                                             p.ip4_a_off = p.udp_off = kNone; p.fix_ip4_a = 0; }},
      {"13 writers", [](morvane_stream_parameters& p) {
         // Four bit and range writers, four IP fixes, UDP length and checksum, TCP, fill and
         // footer make 13. The offsets used all fit into 64 bytes, so the count is what is wrong.
         p.random_bits_count = p.range8_count = p.range16_count = p.range32_count = 1;
         p.fix_ip4_b = 1; p.ip4_b_off = 14; p.fix_ip6_a = p.fix_ip6_b = 1; p.ip6_a_off = p.ip6_b_off = 14;
         p.fill = 1; p.tcp_off = 34; }},
  };
  for (const Case& c : cases) {
    Stream st = good();
    c.edit(st.p());
    // Clearing the reason first makes each refusal supply its own; -22 is -EINVAL.
    why = nullptr;
    EXPECT_EQ(morvane_stream_check(&st.p(), 1514, 14, &why), -22) << c.name;
    EXPECT_NE(why, nullptr) << c.name;
  }
  // Twelve writers is the most a chain takes, and it is accepted.
  Stream st = good();
  st.p().random_bits_count = st.p().range8_count = st.p().range16_count = st.p().range32_count = 1;
  st.p().fix_ip4_b = 1;
  st.p().ip4_b_off = 14;
  st.p().fix_ip6_a = st.p().fix_ip6_b = 1;
  st.p().ip6_a_off = st.p().ip6_b_off = 14;
  st.p().fill = 1;
  EXPECT_EQ(morvane_writer_count(&st.p()), 12u);
  EXPECT_EQ(morvane_stream_check(&st.p(), 1514, 14, &why), 0) << (why ? why : "");
  EXPECT_EQ(morvane_packet_builder_init(&st.s), 1);
}

TEST(MorvaneBuild, FooterChecksumOfAReceivedFrameIgnoresTheStoredField) {
  // Odd and even distances from the covered start to the field.
  for (uint32_t from : {0u, 1u, 7u, 30u}) {
    std::vector<uint8_t> f(64);
    for (size_t i = 0; i < f.size(); i++) f[i] = uint8_t(i * 37 + 5);
    uint32_t covered = 64 - from;
    // The checksum field is at bytes 48 and 49, two bytes into the footer, and counts as zero in
    // the expected sum. With from at 1 it begins 47 bytes into the covered part and so straddles
    // two words of the sum.
    f[64 - 16] = f[64 - 15] = 0;
    uint32_t want = ~beSum(&f[from], covered) & 0xFFFF;
    if (want == 0) want = 0xFFFF;
    f[64 - 16] = 0xAB;  // whatever is stored must not count
    f[64 - 15] = 0xCD;
    uint16_t got = morvane_footer_csum(f.data(), 64, covered);
    uint8_t b[2];
    // The result is in memory order, so it is compared byte by byte and the test does not depend
    // on the host's endianness.
    memcpy(b, &got, 2);
    EXPECT_EQ((b[0] << 8) | b[1], int(want)) << from;
  }
}

}  // namespace
