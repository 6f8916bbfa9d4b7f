// The BER reader and writer: byte forms of the values SNMP uses, lengths of
// every size, the patching of sequence lengths, and input the reader must
// refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/snmp/ber.h"

namespace {

std::vector<unsigned char> bytesOf(const OutStream& o) { return std::vector<unsigned char>(o.bytes.begin(), o.bytes.end()); }
std::vector<unsigned char> hex(std::initializer_list<int> l) { return std::vector<unsigned char>(l.begin(), l.end()); }

TEST(BerWrite, Integers) {
  struct Case {
    uint32_t v;
    unsigned char tag;
    std::vector<unsigned char> want;
  } cases[] = {
      {0, ber::INTEGER, hex({0x02, 0x01, 0x00})},
      {127, ber::INTEGER, hex({0x02, 0x01, 0x7f})},
      {128, ber::INTEGER, hex({0x02, 0x02, 0x00, 0x80})},
      {0xffffffffu, ber::INTEGER, hex({0x02, 0x01, 0xff})},
      {0xffffff80u, ber::INTEGER, hex({0x02, 0x01, 0x80})},
      {0xffffff7fu, ber::INTEGER, hex({0x02, 0x02, 0xff, 0x7f})},
      {0x80000000u, ber::INTEGER, hex({0x02, 0x04, 0x80, 0x00, 0x00, 0x00})},
      {0x80000000u, ber::COUNTER32, hex({0x41, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00})},
      {0xff, ber::GAUGE32, hex({0x42, 0x02, 0x00, 0xff})},
      {0, ber::TIMETICKS, hex({0x43, 0x01, 0x00})},
  };
  for (const Case& c : cases) {
    OutStream o;
    o.writeInt(c.v, c.tag);
    EXPECT_EQ(bytesOf(o), c.want) << std::hex << c.v;
    // Read back: the INTEGER is sign-extended, the unsigned types are not.
    InStream in(o.bytes);
    uint32_t back = 1;
    ASSERT_TRUE(in.readU32(back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(BerWrite, Counter64BothHalves) {
  struct Case {
    uint64_t v;
    std::vector<unsigned char> want;
  } cases[] = {
      {0, hex({0x46, 0x01, 0x00})},
      {0x7fffffffffffffffull, hex({0x46, 0x08, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {0x8000000000000001ull, hex({0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x01})},
      {0x100000000ull, hex({0x46, 0x05, 0x01, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    OutStream o;
    o.writeU64(c.v);
    EXPECT_EQ(bytesOf(o), c.want);
    InStream in(o.bytes);
    uint64_t back = 1;
    ASSERT_TRUE(in.readU64(back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(BerWrite, StringLengthForms) {
  for (unsigned len : {0u, 127u, 128u, 200u, 255u, 256u, 300u, 65535u, 65536u, 70000u}) {
    OutStream o;
    std::string s(len, 'x');
    o.writeBytes(s.data(), len);
    std::vector<unsigned char> head(o.bytes.begin(), o.bytes.begin() + (len < 128 ? 2 : len < 256 ? 3 : len < 65536 ? 4 : 5));
    if (len == 200) {
      EXPECT_EQ(head, hex({0x04, 0x81, 0xc8}));
    } else if (len == 300) {
      EXPECT_EQ(head, hex({0x04, 0x82, 0x01, 0x2c}));
    } else if (len == 70000) {
      EXPECT_EQ(head, hex({0x04, 0x83, 0x01, 0x11, 0x70}));
    }
    InStream in(o.bytes);
    string back;
    ASSERT_TRUE(in.readString(back)) << len;
    EXPECT_EQ(back.size(), len);
    EXPECT_TRUE(in.atEnd());
  }
}

// A sequence's length is patched on close, whatever its size; the recorded
// offsets behind the sequence start move with the inserted length bytes.
TEST(BerWrite, SequencesOfEverySizeAndMovedOffsets) {
  for (unsigned len : {127u, 128u, 255u, 256u, 65535u, 65536u, 100000u}) {
    OutStream o;
    o.enterSeq();
    o.enterSeq();
    o.scopedOffset = o.size();
    // Exactly `len` content bytes: NULL values of two bytes, then one
    // byte more as a one-byte INTEGER's content when len is odd.
    for (unsigned i = 0; i + 2 <= len; i += 2) o.writeEmpty(ber::NUL);
    if (len % 2) o.bytes.push_back(0);
    unsigned scoped = o.scopedOffset;
    EXPECT_EQ(o.exitSeq(), len);
    unsigned extra = len < 128 ? 0 : len < 256 ? 1 : len < 65536 ? 2 : 3;
    EXPECT_EQ(o.scopedOffset, scoped + extra) << len;
    o.exitSeq();
    InStream in(o.bytes);
    ASSERT_GE(in.enterSeq(), 0) << len;
    ASSERT_EQ(in.enterSeq(), int(len));
    in.exitSeq();
    in.exitSeq();
    EXPECT_EQ(in.pos(), in.size());
  }
}

TEST(BerOid, EncodeDecode) {
  struct Case {
    const char* text;
    std::vector<unsigned char> want;
  } cases[] = {
      {"1.3.6.1.4.1.50613", hex({0x06, 0x08, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0x8b, 0x35})},
      {"0.0", hex({0x06, 0x01, 0x00})},
      {"2.48", hex({0x06, 0x02, 0x81, 0x00})},
      {"2.999.3", hex({0x06, 0x03, 0x88, 0x37, 0x03})},
      {"1.3.4294967295", hex({0x06, 0x06, 0x2b, 0x8f, 0xff, 0xff, 0xff, 0x7f})},
  };
  for (const Case& c : cases) {
    OutStream o;
    ASSERT_TRUE(o.writeOid(Oid(c.text))) << c.text;
    EXPECT_EQ(bytesOf(o), c.want) << c.text;
    InStream in(o.bytes);
    Oid back;
    ASSERT_TRUE(in.readOid(back)) << c.text;
    EXPECT_EQ(std::string(back.text().c_str()), c.text);
  }
  OutStream o;
  EXPECT_FALSE(o.writeOid(Oid("1")));
  EXPECT_FALSE(o.writeOid(Oid("3.1")));
  EXPECT_FALSE(o.writeOid(Oid("1.40")));
  EXPECT_TRUE(o.bytes.empty());
  EXPECT_EQ(std::string(Oid(".1.3.6.1.2.1.1.3.0").text().c_str()), "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(Oid("1.3.6.1.2.1.1.3.0").size(), 9u);
}

// Input the reader must refuse, each as a whole value.
TEST(BerRead, RefusedInput) {
  struct Case {
    const char* what;
    std::vector<unsigned char> in;
    int kind;  // 0 integer, 1 counter64, 2 oid, 3 string
  } cases[] = {
      {"indefinite length", hex({0x02, 0x80, 0x01, 0x00, 0x00}), 0},
      {"five length bytes", hex({0x04, 0x85, 0, 0, 0, 0, 1, 0}), 3},
      {"length past the end", hex({0x04, 0x05, 'a', 'b'}), 3},
      {"length bytes missing", hex({0x04, 0x82, 0x01}), 3},
      {"integer of six bytes", hex({0x02, 0x06, 0, 0, 0, 0, 0, 1}), 0},
      {"five bytes, first not zero", hex({0x02, 0x05, 1, 0, 0, 0, 0}), 0},
      {"counter64 of ten bytes", hex({0x46, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1},
      {"counter64, nine bytes, first not zero", hex({0x46, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 1}), 1},
      {"oid group left open", hex({0x06, 0x02, 0x2b, 0x86}), 2},
      {"oid sub-identifier above 32 bits", hex({0x06, 0x06, 0x2b, 0x90, 0x80, 0x80, 0x80, 0x00}), 2},
      {"oid padded group", hex({0x06, 0x03, 0x2b, 0x80, 0x01}), 2},
      {"nothing", hex({}), 3},
  };
  for (const Case& c : cases) {
    InStream in(c.in.data(), unsigned(c.in.size()));
    uint32_t u;
    uint64_t w;
    Oid o;
    string s;
    bool ok = c.kind == 0 ? in.readU32(u) : c.kind == 1 ? in.readU64(w) : c.kind == 2 ? in.readOid(o) : in.readString(s);
    EXPECT_FALSE(ok) << c.what;
  }
}

TEST(BerRead, ContentMayNotLeaveItsSequence) {
  // A sequence of 3 content bytes holding a string that claims 4.
  std::vector<unsigned char> b = hex({0x30, 0x03, 0x04, 0x04, 'a', 'b', 'c', 'd'});
  InStream in(b.data(), unsigned(b.size()));
  ASSERT_EQ(in.enterSeq(), 3);
  string s;
  EXPECT_FALSE(in.readString(s));
  // Tags are not checked: an OCTET STRING reads as an integer.
  std::vector<unsigned char> t = hex({0x04, 0x01, 0x05});
  InStream in2(t.data(), unsigned(t.size()));
  uint32_t v = 0;
  EXPECT_TRUE(in2.readU32(v));
  EXPECT_EQ(v, 5u);
}

TEST(BerRead, VersionAndV3Header) {
  // A v3 message as net-snmp sends it for engine discovery.
  OutStream o;
  o.enterSeq();
  o.writeInt(3);
  V3Params p;
  p.msgID = 0x1234;
  p.msgMaxSize = 65507;
  p.msgFlags = string("\x04", 1);
  p.authParams = "";
  o.writeV3Header(p);
  o.enterSeq(ber::PDU_GET);
  o.exitSeq();
  o.exitSeq();
  o.exitSeq();
  InStream in(o.bytes);
  EXPECT_EQ(in.getVersion(), 3);
  EXPECT_EQ(in.getVersion(), 3);
  V3Params r;
  ASSERT_TRUE(in.readV3Header(r));
  EXPECT_EQ(r.msgID, 0x1234u);
  EXPECT_EQ(r.msgMaxSize, 65507u);
  EXPECT_EQ(in.level(), 0u);
  EXPECT_EQ(in.peekTag(), ber::PDU_GET);

  // Authenticated: the offset of the authentication parameters is found.
  OutStream a;
  a.enterSeq();
  a.writeInt(3);
  p.msgFlags = string("\x05", 1);
  p.userName = "alice";
  p.authParams = string(12, 'Z');
  a.writeV3Header(p);
  a.exitSeq();
  a.exitSeq();
  InStream ina(a.bytes);
  ASSERT_EQ(ina.getVersion(), 3);
  ASSERT_TRUE(ina.readV3Header(r));
  EXPECT_EQ(ina.level(), 1u);
  EXPECT_EQ(r.authOffset, a.authOffset);
  EXPECT_EQ(a.bytes[a.authOffset], 'Z');

  // msgFlags of two bytes is refused; a version above 3 reads as -1.
  std::vector<unsigned char> v4 = hex({0x30, 0x03, 0x02, 0x01, 0x04});
  InStream bad(v4.data(), unsigned(v4.size()));
  EXPECT_EQ(bad.getVersion(), -1);
}

}  // namespace
