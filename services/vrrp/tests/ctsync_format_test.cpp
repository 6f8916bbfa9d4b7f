// Conntrack attributes, kernel messages and sync records byte by byte: what
// the builder writes, what the readers make of good, cut and damaged input.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <string.h>

#include <vector>

#include "services/vrrp/ct_netlink_attr.h"
#include "services/vrrp/ct_netlink_kernel.h"
#include "services/vrrp/ct_netlink_object.h"
#include "services/vrrp/ctsync_backup.h"
#include "services/vrrp/ctsync_master.h"
#include "services/vrrp/ctsync_stats.h"
#include "platform/qmsg/keys.h"
#include "services/vrrp/ctsync_record.h"

using namespace vrrp;

namespace {

// The address stays in network order from inet_pton to setIPv4. The argument has to be a valid
// dotted address.
IPAddr6 v4(const char* s) {
  IPAddr6 a{};
  unsigned n = 0;
  inet_pton(AF_INET, s, &n);
  a.setIPv4(n);
  return a;
}

// Family 2 is AF_INET and protocol 6 is TCP. Ports are held in host order, and the builder turns
// them round when it writes them.
CtTuple tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  CtTuple t;
  t.src = v4(src);
  t.dst = v4(dst);
  t.family = 2;
  t.proto = 6;
  t.port[0] = sport;
  t.port[1] = dport;
  return t;
}

std::vector<uint8_t> bytes(const AttrBuilder& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

// The value of the first attribute `type` at top level, or nothing.
bool find(const uint8_t* p, size_t n, bool net, uint16_t type, Attr* out) {
  // Nested attributes are not entered; to look inside one, call again with its value and length.
  // Use out only after a true result, since the walk also writes the attributes it passes over.
  AttrIter it(p, n, net);
  while (it.next(out)) {
    if (out->type == type) return true;
  }
  return false;
}

CtEntry fullEntry() {
  CtEntry e;
  e.orig = tcp("10.0.0.1", 1000, "10.0.0.2", 80);
  e.reply = tcp("10.0.0.2", 80, "192.0.2.9", 40000);
  e.timeout = 300;
  e.status = 0x18e;
  e.mark = 7;
  e.secmark = 9;
  e.zone = 3;
  e.helperName = "ftp";
  e.helperData = {1, 2, 3};
  e.piProto = 6;
  e.piState = 3;
  e.wscaleOrig = 7;
  e.wscaleReply = 8;
  // The high byte holds the flags and the low byte the mask, so 0x2300 means flags 23 with an
  // empty mask.
  e.tcpFlagsOrig = 0x2300;
  e.tcpFlagsReply = 0x0100;
  e.snat.flags = 0xf;
  e.snat.minAddr = v4("192.0.2.9");
  e.snat.maxAddr = v4("192.0.2.10");
  e.snat.minPort = 40000;
  e.snat.maxPort = 40100;
  e.seqOrig.flags = 0x7;
  e.seqOrig.pos = 1;
  e.seqOrig.before = 2;
  e.seqOrig.after = 3;
  e.labels = {0xff, 0, 0, 1};
  e.labelsMask = {0xff, 0xff, 0xff, 0xff};
  e.secctx = "system_u";
  return e;
}

}  // namespace

TEST(CtAttr, TcpTupleLayout) {
  AttrBuilder b(512, false);
  buildTuple(b, 0, 1, tcp("10.0.0.1", 1000, "10.0.0.2", 80));
  b.closeAll();
  // tuple {ip {v4 src, v4 dst}, proto {num 6, sport 1000, dport 80}}, host-order headers.
  const uint8_t want[] = {52, 0, 1, 0x80, 20, 0, 1, 0x80, 8,  0, 1, 0, 10, 0, 0, 1, 8, 0, 2, 0, 10, 0, 0, 2,
                          28, 0, 2, 0x80, 5,  0, 1, 0,    6,  0, 0, 0, 6,  0, 2, 0, 0x03, 0xe8, 0, 0,
                          6,  0, 3, 0,    0,  0x50, 0, 0};
  // Lengths count the 4-byte header but not the padding: the protocol number has length 5 and
  // fills 8 bytes. The outer 52 is 4 + 20 + 28. Addresses and ports are in network order although
  // the headers are not.
  EXPECT_EQ(bytes(b), std::vector<uint8_t>(want, want + sizeof want));

  AttrBuilder none(512, false);
  buildTuple(none, 0, 1, CtTuple());
  // A tuple that was never filled in leaves no trace, not even an empty nest.
  EXPECT_EQ(none.size(), 0u);
}

TEST(CtAttr, NetworkOrderHeaderAndGrowth) {
  AttrBuilder n(512, true);
  n.putU32(0, 3, 0x01020304);
  const uint8_t want[] = {0, 8, 0, 3, 1, 2, 3, 4};
  EXPECT_EQ(bytes(n), std::vector<uint8_t>(want, want + 8));

  AttrBuilder g(512, false);
  ASSERT_NE(g.append(600), nullptr);
  // An append that does not fit enlarges the buffer from 512 to 8192 in one step, not to the size
  // needed.
  EXPECT_EQ(g.capacity(), 8192u);
  AttrBuilder big(8192, false);
  // With 8000 bytes in use, 192 are left, so the next 200 do not fit and the capacity is already
  // at 8192.
  ASSERT_NE(big.append(8000), nullptr);
  // No room and no growth: the append fails and the builder stays failed.
  EXPECT_EQ(big.append(200), nullptr);
  EXPECT_TRUE(big.failed());
  // One byte would still fit, but a failure is permanent. A caller can thus append many times and
  // check failed() once at the end.
  EXPECT_EQ(big.append(1), nullptr);
  EXPECT_EQ(big.capacity(), 8192u);
  EXPECT_EQ(big.size(), 8000u);
  AttrBuilder fixed(64, false, false);
  // The value of 64 bytes needs 4 more for its header, which the fixed buffer of 64 does not have.
  // Nothing is written, so the size stays 0.
  fixed.put(0, 1, "0123456789012345678901234567890123456789012345678901234567890123", 64);
  EXPECT_TRUE(fixed.failed());
  EXPECT_EQ(fixed.size(), 0u);
}

TEST(CtAttr, WalkStopsAtAttributesThatDoNotFit) {
  // An attribute counts as soon as its stated length fits. In the fourth case the length 5 ends
  // exactly with the input, and the missing padding does no harm.
  struct Case {
    std::vector<uint8_t> in;
    unsigned count;
  } cases[] = {
      {{8, 0, 1, 0, 1, 2, 3, 4, 8, 0, 2, 0, 5, 6, 7, 8}, 2},
      {{8, 0, 1, 0, 1, 2, 3, 4, 12, 0, 2, 0, 5, 6, 7, 8}, 1},  // second overstates its length
      {{8, 0, 1, 0, 1, 2, 3, 4, 3, 0, 2, 0}, 1},               // length below the header
      {{5, 0, 1, 0, 9}, 1},                                    // last one without its padding
      {{8, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    AttrIter it(c.in.data(), c.in.size(), false);
    Attr a;
    unsigned n = 0;
    while (it.next(&a)) {
      // The value of each attribute handed out has to end within the input, whatever its header
      // claims.
      ASSERT_LE(a.value + a.len, c.in.data() + c.in.size());
      ++n;
    }
    EXPECT_EQ(n, c.count);
  }
}

TEST(CtEntry, StatusHelperAndTcpFlagsAsWritten) {
  CtEntry e = fullEntry();
  // What is written depends on the kind: a new entry carries helper and NAT data, an update leaves
  // both out, and a delete also leaves out protocol state and timeout. Only a new entry has 0x180
  // removed from its status: 0x18e becomes 0x00e.
  struct Case {
    unsigned kind;
    uint32_t status;
    bool help, nat, protoinfo;
  } cases[] = {
      {CT_NEW, 0x00e, true, true, true},
      {CT_UPDATE, 0x18e, false, false, true},
      {CT_DELETE, 0x18e, false, false, false},
  };
  for (const Case& c : cases) {
    AttrBuilder b(512, true);
    e.build(b, c.kind);
    Attr a;
    ASSERT_TRUE(find(b.data(), b.size(), true, 3, &a)) << c.kind;
    EXPECT_EQ(a.num(), c.status) << c.kind;
    EXPECT_EQ(find(b.data(), b.size(), true, 5, &a), c.help) << c.kind;
    EXPECT_EQ(find(b.data(), b.size(), true, 6, &a), c.nat) << c.kind;
    EXPECT_EQ(find(b.data(), b.size(), true, 7, &a), c.kind != CT_DELETE) << c.kind;
    ASSERT_EQ(find(b.data(), b.size(), true, 4, &a), c.protoinfo) << c.kind;
    // For a delete the search above found nothing, so there is no protocol state to look into.
    if (!c.protoinfo) continue;
    Attr t, f;
    // Attribute 1 inside the protocol state is the TCP nest, and its attribute 4 holds the flags
    // of the original direction.
    ASSERT_TRUE(find(a.value, a.len, true, 1, &t));
    ASSERT_TRUE(find(t.value, t.len, true, 4, &f));
    // {flags, mask}, both with "be liberal" (0x08).
    ASSERT_EQ(f.len, 2u);
    // The entry holds flags 23 and mask 00. The builder adds 08 to each, giving 2b and 08.
    EXPECT_EQ(f.value[0], 0x2b);
    EXPECT_EQ(f.value[1], 0x08);
  }
  CtEntry bare = e;
  bare.helperName.clear();
  bare.helperData.clear();
  AttrBuilder b(512, true);
  bare.build(b, CT_NEW);
  Attr a;
  // Without a helper the attribute is left out even for a new entry.
  EXPECT_FALSE(find(b.data(), b.size(), true, 5, &a));
  AttrBuilder o(512, true);
  e.build(o, CT_ORIG_ONLY);
  AttrIter it(o.data(), o.size(), true);
  ASSERT_TRUE(it.next(&a));
  EXPECT_EQ(a.type, 1);
  // This kind writes the original tuple and nothing else, enough to name a connection.
  EXPECT_FALSE(it.next(&a));
}

TEST(CtEntry, RoundTripInBothByteOrders) {
  // The reader has to be given the byte order the builder used, since the attributes themselves do
  // not tell it.
  for (bool net : {false, true}) {
    CtEntry e = fullEntry();
    AttrBuilder b(512, net);
    e.build(b, CT_NEW);
    ASSERT_FALSE(b.failed());
    CtEntry r;
    r.parse(b.data(), b.size(), net);
    uint8_t k1[40], k2[40];
    e.orig.key(k1);
    r.orig.key(k2);
    EXPECT_EQ(memcmp(k1, k2, 40), 0);
    e.reply.key(k1);
    r.reply.key(k2);
    EXPECT_EQ(memcmp(k1, k2, 40), 0);
    // The status does not come back as the 0x18e that was set, because the builder removes 0x180
    // for a new entry.
    EXPECT_EQ(r.status, 0x00eu);
    EXPECT_EQ(r.timeout, 300u);
    EXPECT_EQ(r.mark, 7u);
    EXPECT_EQ(r.secmark, 9u);
    EXPECT_EQ(r.zone, 3);
    EXPECT_EQ(r.helperName, "ftp");
    EXPECT_EQ(r.helperData, e.helperData);
    EXPECT_EQ(r.piState, 3);
    EXPECT_EQ(r.wscaleOrig, 7);
    EXPECT_EQ(r.wscaleReply, 8);
    // The value set was 0x2300; the added 08 in both bytes is kept by the reader.
    EXPECT_EQ(r.tcpFlagsOrig, 0x2b08);
    EXPECT_EQ(r.snat.flags, 0xfu);
    EXPECT_EQ(r.snat.minPort, 40000);
    EXPECT_EQ(r.snat.maxPort, 40100);
    EXPECT_EQ(memcmp(r.snat.maxAddr.b, e.snat.maxAddr.b, 16), 0);
    EXPECT_EQ(r.seqOrig.flags, 7u);
    EXPECT_EQ(r.seqOrig.after, 3u);
    EXPECT_EQ(r.labels, e.labels);
    EXPECT_EQ(r.labelsMask, e.labelsMask);
    EXPECT_EQ(r.secctx, "system_u");
  }
}

TEST(CtEntry, OtherProtocolsRoundTrip) {
  struct Case {
    uint8_t family, proto;
    uint16_t p0, p1;
  } cases[] = {{2, 1, 77, 0x0800}, {10, 58, 5, 0x8000}, {10, 17, 53, 5353}, {2, 47, 0, 0}, {2, 132, 1, 2}};
  // Protocols without ports, such as ICMP (1), ICMPv6 (58) and GRE (47), have to keep their key
  // through the same two port fields. Family 10 is AF_INET6.
  for (const Case& c : cases) {
    CtExpect x;
    x.tuple.family = x.master.family = x.mask.family = c.family;
    x.tuple.proto = x.master.proto = c.proto;
    x.tuple.port[0] = c.p0;
    x.tuple.port[1] = c.p1;
    x.tuple.src.b[15] = 1;
    x.tuple.dst.b[15] = 2;
    if (c.family == 2) {
      x.tuple.src = v4("10.1.1.1");
      x.tuple.dst = v4("10.1.1.2");
    }
    // present tells which optional fields are set. The reader works it out again from the
    // attributes it finds, so it has to come back as the same 9.
    x.present = 0x1 | 0x8;
    x.timeout = 60;
    x.flags = 4;
    x.helperName = "sip";
    AttrBuilder b(512, true);
    x.build(b, CT_NEW);
    CtExpect r;
    r.parse(b.data(), b.size(), true);
    uint8_t k1[40], k2[40];
    x.tuple.key(k1);
    r.tuple.key(k2);
    EXPECT_EQ(memcmp(k1, k2, 40), 0) << int(c.proto);
    EXPECT_EQ(r.present, 0x9u);
    EXPECT_EQ(r.timeout, 60u);
    EXPECT_EQ(r.helperName, "sip");
  }
}

TEST(CtKernel, RequestsAndAnswers) {
  CtEntry e = fullEntry();
  struct Case {
    unsigned req;
    uint16_t type, flags;
  } cases[] = {{REQ_CT_CREATE, 0x100, 0x605}, {REQ_CT_UPDATE, 0x100, 0x005}, {REQ_CT_DELETE, 0x102, 0x005},
               {REQ_CT_GET, 0x101, 0x001},    {REQ_CT_DUMP, 0x101, 0x301}};
  for (const Case& c : cases) {
    AttrBuilder b(512, false);
    ASSERT_TRUE(buildRequest(b, c.req, &e, 42, 10));
    nlmsghdr h;
    // Copied out rather than read through a cast, since the byte buffer need not be aligned for
    // the header.
    memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, b.size());
    EXPECT_EQ(h.nlmsg_type, c.type);
    EXPECT_EQ(h.nlmsg_flags, c.flags);
    EXPECT_EQ(h.nlmsg_seq, 42u);
    // Byte 16 is the family, right after the 16-byte netlink header. The dump takes it from the
    // last argument, the other requests from the entry's tuple.
    EXPECT_EQ(b.data()[16], c.req == REQ_CT_DUMP ? 10 : 2);
  }

  struct Ack {
    std::vector<uint8_t> in;
    int result;
  };
  // len is the length the header claims and total the bytes really there, so the two can be made
  // to disagree.
  auto msg = [](uint32_t len, uint16_t type, int32_t err, size_t total) {
    std::vector<uint8_t> v(total);
    memcpy(v.data(), &len, 4);
    memcpy(v.data() + 4, &type, 2);
    if (total >= 20) memcpy(v.data() + 16, &err, 4);
    return v;
  };
  Ack acks[] = {
      {msg(36, 2, 0, 36), 0},          {msg(36, 2, -17, 36), -17}, {msg(36, 2, -2, 20), -EINVAL},
      {msg(12, 2, -2, 36), -EINVAL},   {msg(16, 2, -2, 16), 0},    {msg(20, 0x100, -2, 20), 0},
      {std::vector<uint8_t>(8), -EINVAL},
  };
  // A kernel error such as -17 is passed on unchanged. A message shorter than it claims, or one
  // claiming less than a header, gives -EINVAL. A message that is no error, or has no room for a
  // code, counts as success.
  for (const Ack& a : acks) EXPECT_EQ(nlAckResult(a.in.data(), a.in.size()), a.result);
}

TEST(CtKernel, MessageKinds) {
  auto msg = [](uint16_t type, uint16_t flags, size_t len) {
    // The buffer is rounded up to 4 bytes and holds at least 20, so that the family at byte 16
    // always exists even when len claims less.
    std::vector<uint8_t> v(((len + 3) & ~size_t(3)) < 20 ? 20 : (len + 3) & ~size_t(3));
    uint32_t l = uint32_t(len);
    memcpy(v.data(), &l, 4);
    memcpy(v.data() + 4, &type, 2);
    memcpy(v.data() + 6, &flags, 2);
    v[16] = 2;
    return v;
  };
  // The same type means new or changed depending on the create flag 0x400: type 0x100 is new with
  // 0x600 and an update with 0x002.
  struct Case {
    uint16_t type, flags;
    int kind;  // -1: skipped
  } cases[] = {
      {0x100, 0x600, NlMessage::CT_NEW},     {0x100, 0x002, NlMessage::CT_UPDATE},
      {0x102, 0x000, NlMessage::CT_DELETE},  {0x200, 0x400, NlMessage::EXP_NEW},
      {0x200, 0x000, NlMessage::EXP_UPDATE}, {0x202, 0x000, NlMessage::EXP_DELETE},
      {3, 0x2, NlMessage::DONE},             {2, 0, NlMessage::ERROR},
      {0x101, 0, -1},                        {1, 0, -1},
      {0x300, 0, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = msg(c.type, c.flags, 24);
    // Stays -1 when the callback is not called, which is how a skipped type shows.
    int got = -1;
    nlReadMessages(m.data(), m.size(), [&](const NlMessage& x) { got = x.kind; });
    EXPECT_EQ(got, c.kind) << std::hex << c.type;
  }
  // Three messages; the second is cut short: only the first is taken.
  std::vector<uint8_t> a = msg(0x100, 0x600, 24), b = msg(0x102, 0, 40), all = a;
  // The second message claims 40 bytes, but only 28 of them are copied.
  all.insert(all.end(), b.begin(), b.begin() + 28);
  EXPECT_EQ(nlReadMessages(all.data(), all.size(), [](const NlMessage&) {}), 1u);
  // The claimed length of 16 covers the netlink header alone, so the message is refused although
  // the buffer holds 20 bytes.
  std::vector<uint8_t> low = msg(0x100, 0x600, 16);
  EXPECT_EQ(nlReadMessages(low.data(), low.size(), [](const NlMessage&) {}), 0u);
}

TEST(CtsyncRecord, AcknowledgementAndControlLayout) {
  uint8_t ack[12];
  ASSERT_EQ(buildSimpleRecord(ack, sizeof ack, REC_ACK, 0x01020304), 12u);
  // The high half is the version, 2, and the low half the record type.
  EXPECT_EQ(ack[0], 0x23);
  EXPECT_EQ(ack[1], 0);
  EXPECT_EQ(getBe16(ack + 2), 12);
  EXPECT_EQ(getBe32(ack + 4), 0x01020304u);
  // The CRC covers the 8 bytes before it and never itself.
  EXPECT_EQ(getBe32(ack + 8), crc32Of(ack, 8));

  AttrBuilder b(512, true);
  RecordWriter w(b);
  w.begin(REC_CONTROL, 5);
  w.beginTlv(TLV_HELLO_ANSWER);
  // Starting a TLV ends the one before it, which here has no content and so has length 4, its
  // header alone.
  w.beginTlv(TLV_PARAMS);
  b.putU16(0, 1, 1472);
  ASSERT_TRUE(w.finish());
  // The header states two TLVs, 28 bytes in all and sequence number 5. The second TLV has 12
  // bytes: 4 of header and an attribute of 6 padded to 8, whose value 05c0 is 1472.
  const uint8_t want[] = {0x20, 2, 0, 28, 0, 0, 0, 5, 11, 0, 0, 4, 9, 0, 0, 12, 0, 6, 0, 1, 0x05, 0xc0, 0, 0};
  ASSERT_EQ(w.size(), 28u);
  EXPECT_EQ(memcmp(w.data(), want, sizeof want), 0);
  EXPECT_EQ(getBe32(w.data() + 24), crc32Of(w.data(), 24));
  RecordHeader h;
  EXPECT_EQ(checkRecord(w.data(), w.size(), &h), 0);
}

TEST(CtsyncRecord, RecordHoldsAtMost255Objects) {
  // The buffer is fixed at 16384 bytes, enough for 255 small objects, so the limit met here is the
  // one-byte count and not the space.
  AttrBuilder b(16384, true, false);
  RecordWriter w(b);
  w.begin(REC_DATA, 1);
  CtEntry e = fullEntry();
  unsigned added = 0;
  for (unsigned i = 0; i < 256; ++i) {
    if (!w.beginTlv(TLV_CT_DELETE)) break;
    e.build(b, CT_ORIG_ONLY);
    ++added;
  }
  EXPECT_EQ(added, 255u);
  EXPECT_EQ(w.count(), 255u);
  // Taking the last one out again leaves the record as it was before it.
  w.dropLastTlv();
  EXPECT_EQ(w.count(), 254u);
  size_t dropped = w.lengthWithTrailer();
  ASSERT_TRUE(w.finish());
  // The length asked for before finish() already includes the CRC, so it can be used to decide
  // whether a record still fits.
  EXPECT_EQ(w.size(), dropped);
  RecordHeader h;
  EXPECT_EQ(checkRecord(w.data(), w.size(), &h), 0);
  unsigned walked = 0;
  TlvIter it(w.data(), w.size());
  Tlv t;
  while (it.next(&t)) ++walked;
  EXPECT_EQ(walked, 254u);
}

TEST(CtsyncRecord, ChecksAndTlvWalk) {
  AttrBuilder b(512, true);
  RecordWriter w(b);
  w.begin(REC_DATA, 9);
  w.beginTlv(TLV_CT_NEW);
  fullEntry().build(b, CT_NEW);
  w.beginTlv(TLV_CT_DELETE);
  fullEntry().build(b, CT_DELETE);
  ASSERT_TRUE(w.finish());
  std::vector<uint8_t> good(w.data(), w.data() + w.size());
  // Flips bits in one byte of a copy, so any x other than 0 damages the record.
  auto damaged = [&](size_t at, uint8_t x) {
    std::vector<uint8_t> v = good;
    v[at] ^= x;
    return v;
  };
  std::vector<uint8_t> probe(100);
  buildProbe(probe.data(), probe.size());
  // strict is the result of checkRecord: -1 for a wrong version or CRC, -2 for fewer bytes than
  // the record states. The loose check refuses the same records except the one with only a wrong
  // CRC.
  struct Case {
    std::vector<uint8_t> in;
    int strict;
    bool loose;
  } cases[] = {
      {good, 0, true},
      {damaged(20, 1), -1, true},  // CRC no longer matches; the master does not look
      {damaged(0, 0x10), -1, false},  // version 3
      {std::vector<uint8_t>(good.begin(), good.end() - 1), -2, false},  // cut short
      {std::vector<uint8_t>(good.begin(), good.begin() + 6), -2, false},
      {probe, 0, true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    RecordHeader h;
    EXPECT_EQ(checkRecord(cases[i].in.data(), cases[i].in.size(), &h), cases[i].strict) << i;
    EXPECT_EQ(checkRecordLoose(cases[i].in.data(), cases[i].in.size(), &h), cases[i].loose) << i;
  }
  TlvIter it(good.data(), good.size());
  Tlv t;
  ASSERT_TRUE(it.next(&t));
  EXPECT_EQ(t.type, TLV_CT_NEW);
  CtEntry r;
  r.parse(t.attrs, t.len, true);
  EXPECT_EQ(r.helperName, "ftp");
  ASSERT_TRUE(it.next(&t));
  EXPECT_EQ(t.type, TLV_CT_DELETE);
  // The CRC at the end of the record must not be taken for a further TLV.
  EXPECT_FALSE(it.next(&t));

  // A TLV that overstates its length, or of type 13 or more, ends the walk.
  struct Walk {
    std::vector<uint8_t> tlvs;
    unsigned count;
  } walks[] = {
      {{1, 0, 0, 4, 2, 0, 0, 4}, 2},
      {{1, 0, 0, 4, 2, 0, 0, 9}, 1},
      {{1, 0, 0, 4, 13, 0, 0, 4, 2, 0, 0, 4}, 1},
      {{1, 0, 0, 3}, 0},
      {{1, 0}, 0},
  };
  for (const Walk& wk : walks) {
    // The header and the CRC stay zero because the walk checks neither. The 4 bytes added at the
    // end stand where the CRC would be; without them the walk would leave out real TLV bytes.
    std::vector<uint8_t> rec(8, 0);
    rec.insert(rec.end(), wk.tlvs.begin(), wk.tlvs.end());
    rec.resize(rec.size() + 4);
    TlvIter ti(rec.data(), rec.size());
    unsigned n = 0;
    while (ti.next(&t)) ++n;
    EXPECT_EQ(n, wk.count);
  }
}

TEST(CtsyncStats, EveryLiveRoleAnswers) {
  CtsyncConfig cfg;
  cfg.name = "vrrp1 ";
  cfg.peer4 = htonl(0x0a000002);
  // Asks anew at each call, so the list shows the roles alive at that moment.
  auto roles = [] { return ctsyncCounters().get(STD_LIST); };
  EXPECT_EQ(roles().size(), 0u);
  {
    // A role is listed from its construction until its destruction. The enclosing block ends both
    // before the last count, which has to be back at 0.
    CtsyncMaster m(*zl::getRunner(), cfg);
    CtsyncBackup b(*zl::getRunner(), cfg);
    auto list = roles();
    ASSERT_EQ(list.size(), 2u);
    // Roles are listed in the order they were created, the master with 1 and the backup with 2.
    EXPECT_EQ(list[0].get(zl::u32_id(2), 0u), 1u);
    EXPECT_EQ(list[1].get(zl::u32_id(2), 0u), 2u);
    EXPECT_STREQ(list[1].get(zl::string_id(1), "").c_str(), "vrrp1 ");
    // The address is stored and read in network order, so it is compared without conversion.
    EXPECT_EQ(list[1].get(zl::be32_id(4), 0u), cfg.peer4);
    EXPECT_TRUE(list[0].has(zl::u64_id(22)));  // bad records
  }
  EXPECT_EQ(roles().size(), 0u);
}
