// zl::message: typed fields, flattening and its refusals, merge, the error
// helpers.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/flat_alias.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"

namespace {

// Builds 2001::last in the order the bytes travel. The memset matters because the middle bytes are
// not assigned, and two calls with the same argument have to compare equal.
IPAddr6 addr6(unsigned char last) {
  IPAddr6 a;
  memset(a.b, 0, 16);
  a.b[0] = 0x20;
  a.b[1] = 0x01;
  a.b[15] = last;
  return a;
}

vector<unsigned char> bytes(std::initializer_list<unsigned char> il) { return vector<unsigned char>(il); }

// Copies the bytes into a std::vector so that EXPECT_EQ can compare them with literal byte lists.
std::vector<unsigned char> stdBytes(const vector<unsigned char>& v) {
  return std::vector<unsigned char>(v.begin(), v.end());
}

// Flattens and reads back, and on the way checks that max_length() is the exact size and not just
// an upper bound. The checks are EXPECTs, so a message comes back even after a failure and the
// caller's own comparison still runs.
zl::message roundTrip(const zl::message& m) {
  vector<unsigned char> flat = m.flatten();
  EXPECT_EQ(flat.size(), m.max_length());
  zl::message back;
  EXPECT_TRUE(back.unflatten(flat));
  return back;
}

// One message with every type, arrays of every type and nesting.
zl::message everything() {
  zl::message inner;
  inner.set(zl::bool_id(1), true);
  inner.set(zl::string_id(2), "inner");
  inner.append(zl::u32_array_id(3), 7);

  zl::message m;
  m.set(zl::bool_id(1), true);
  m.set(zl::u32_id(2), 0xdeadbeef);
  m.set(zl::u64_id(3), 0x0123456789abcdefull);
  m.set(zl::be32_id(4), IPAddr{htonl(0xc0a80101)});
  m.set(zl::addr6_id(5), addr6(1));
  // The explicit length 18 keeps the zero byte and the text after it; read as a C string this
  // would end after 10 characters.
  m.set(zl::string_id(6), string("text with \0 inside", 18));
  m.set(zl::raw_id(7), bytes({0, 1, 2, 0xff}));
  m.set(zl::message_id(8), inner);
  m.set(zl::bool_array_id(9), vector<bool>{true, false, true});
  m.set(zl::u32_array_id(10), vector<uint32_t>{1, 2, 0xffffffff});
  m.set(zl::u64_array_id(11), vector<uint64_t>{0, ~0ull});
  m.set(zl::be32_array_id(12), vector<uint32_t>{htonl(0x0a000001), htonl(0x0a000002)});
  m.set(zl::addr6_array_id(13), vector<IPAddr6>{addr6(2), addr6(3)});
  // The empty string in the middle checks that a zero-length element keeps its place and does not
  // shift the ones after it.
  m.set(zl::string_array_id(14), vector<string>{"a", "", "ccc"});
  m.set(zl::raw_array_id(15), vector<vector<unsigned char>>{bytes({1}), bytes({})});
  // append adds one element per call. Field 16 therefore ends up with two, first inner and then an
  // empty message, and ValuesReadBackThroughTheirIds relies on that order and count.
  m.append(zl::message_array_id(16), inner);
  m.append(zl::message_array_id(16), zl::message());
  m.set(zl::u32_id(0xffffff), 1);  // highest number
  return m;
}

TEST(MessageTest, EveryTypeRoundTrips) {
  struct Case {
    const char* name;
    // Fills a fresh message for each row; the "everything" row replaces the whole message by
    // assignment.
    std::function<void(zl::message&)> set;
  };
  const Case cases[] = {
      {"bool", [](zl::message& m) { m.set(zl::bool_id(1), true); }},
      {"u32", [](zl::message& m) { m.set(zl::u32_id(1), 0x80000001u); }},
      {"u64", [](zl::message& m) { m.set(zl::u64_id(1), 0x8000000000000001ull); }},
      {"be32", [](zl::message& m) { m.set(zl::be32_id(1), 0x0100007fu); }},
      {"addr6", [](zl::message& m) { m.set(zl::addr6_id(1), addr6(9)); }},
      {"string", [](zl::message& m) { m.set(zl::string_id(1), "hello"); }},
      {"empty string", [](zl::message& m) { m.set(zl::string_id(1), ""); }},
      {"raw", [](zl::message& m) { m.set(zl::raw_id(1), bytes({9, 8, 7})); }},
      {"empty message", [](zl::message& m) { m.set(zl::message_id(1), zl::message()); }},
      {"empty array", [](zl::message& m) { m.set(zl::u32_array_id(1), vector<uint32_t>()); }},
      {"everything", [](zl::message& m) { m = everything(); }},
      {"nested everything", [](zl::message& m) { m.set(zl::message_id(1), everything()); }},
      {"array of everything",
       [](zl::message& m) {
         m.append(zl::message_array_id(1), everything());
         m.append(zl::message_array_id(1), everything());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zl::message m;
    c.set(m);
    zl::message back = roundTrip(m);
    // Equality is checked first, then the bytes, so a difference that operator== overlooked would
    // still show in the second flattening.
    EXPECT_EQ(back, m);
    EXPECT_EQ(stdBytes(back.flatten()), stdBytes(m.flatten()));
  }
}

TEST(MessageTest, ValuesReadBackThroughTheirIds) {
  zl::message back = roundTrip(everything());
  EXPECT_TRUE(back.get(zl::bool_id(1), false));
  EXPECT_EQ(back.get(zl::u32_id(2), 0), 0xdeadbeefu);
  EXPECT_EQ(back.get(zl::u64_id(3), 0), 0x0123456789abcdefull);
  EXPECT_EQ(back.getIPAddr(zl::be32_id(4)).str(), string("192.168.1.1"));
  EXPECT_TRUE(back.get(zl::addr6_id(5)) == addr6(1));
  string text = back.get(zl::string_id(6));
  // Compared by data and size, so the bytes behind the embedded zero count as well.
  EXPECT_EQ(std::string(text.data(), text.size()), std::string("text with \0 inside", 18));
  EXPECT_EQ(stdBytes(back.get(zl::raw_id(7))), (std::vector<unsigned char>{0, 1, 2, 0xff}));
  EXPECT_EQ(back.get(zl::message_id(8)).get(zl::string_id(2)), string("inner"));
  EXPECT_EQ(back.get(zl::string_array_id(14)).size(), 3u);
  EXPECT_EQ(back.get(zl::string_array_id(14))[2], string("ccc"));
  // An ASSERT, because the next check indexes the first element and must not run on an array of
  // the wrong size.
  ASSERT_EQ(back.find(zl::message_array_id(16))->size(), 2u);
  EXPECT_EQ((*back.find(zl::message_array_id(16)))[0].get(zl::u32_array_id(3))[0], 7u);
  EXPECT_EQ(back.get(zl::u32_id(0xffffff), 0), 1u);
  // Absent fields read as the default.
  EXPECT_EQ(back.get(zl::u32_id(99), 1234), 1234u);
  // For an absent field find gives a null pointer, while get without a default gives an empty
  // value.
  EXPECT_EQ(back.find(zl::string_id(99)), nullptr);
  EXPECT_TRUE(back.get(zl::string_id(99)).empty());
}

// A field is identified by its number together with its type, so four fields can share number 9.
// Removing the bool must leave the u32 with the same number alone, and a second remove reports
// that nothing was there.
TEST(MessageTest, SameNumberWithDifferentTypesAreDifferentFields) {
  zl::message m;
  m.set(zl::u32_id(9), 5);
  m.set(zl::bool_id(9), true);
  m.set(zl::raw_id(9), bytes({1}));
  m.set(zl::u64_array_id(9), vector<uint64_t>{3});
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(m.remove(zl::bool_id(9)));
  EXPECT_FALSE(m.remove(zl::bool_id(9)));
  EXPECT_EQ(m.get(zl::u32_id(9), 0), 5u);
  EXPECT_FALSE(m.has(zl::bool_id(9)));
  zl::message back = roundTrip(m);
  EXPECT_EQ(back.get(zl::u32_id(9), 0), 5u);
  EXPECT_EQ(back.get(zl::u64_array_id(9))[0], 3u);
  EXPECT_TRUE(back.has(zl::raw_id(9)));
}

// A tag is the type in the top five bits and the number in the low 24. A string is type 4, so
// number 0x2004 gives 4 << 27 | 0x2004 = 0x20002004. Arrays also set the top bit: message is
// 0x28000000 and message array 0xa8000000.
TEST(MessageTest, TaggedIds) {
  EXPECT_EQ(STD_REMOVED.tagged(), 0x08fe0013u);
  EXPECT_EQ(zl::message_array_id(0x6000).tagged(), 0xa8006000u);
  EXPECT_EQ(zl::string_id(0x2004).tagged(), 0x20002004u);
  EXPECT_EQ(zl::string_array_id(0).tagged(), 0xa0000000u);
  EXPECT_EQ(zl::bool_id(7).tagged(), 7u);
  EXPECT_EQ(zl::be32_id(1).tagged(), 0x38000001u);
  EXPECT_EQ(zl::u32_id(0x1234567).num, 0x234567u);  // numbers keep 24 bits

  zl::message m;
  m.set(zl::string_id(0x2004), "x");
  EXPECT_TRUE(zl::has(m, 0x20002004));
  // Same number but the tag of a u32, which must not match the string field.
  EXPECT_FALSE(zl::has(m, 0x08002004));
  ASSERT_NE(m.findTagged(0x20002004), nullptr);
  EXPECT_EQ(m.findTagged(0x20002004)->number(), 0x2004u);
  EXPECT_TRUE(m.remove(0x20002004u));
  EXPECT_TRUE(m.empty());
}

TEST(MessageTest, WireFormat) {
  zl::message empty;
  EXPECT_LE(empty.max_length(), 2u);
  // Even an empty message has a header: the magic byte 0x4d and a field count of zero.
  EXPECT_EQ(stdBytes(empty.flatten()), (std::vector<unsigned char>{0x4d, 0x00}));

  zl::message m;
  // The fields are set out of order on purpose, so the expected bytes show the sorting. Tags are
  // little-endian too: string 2 is 0x20000002, written 02 00 00 20. Bool and u32 values follow
  // their tag directly, strings and nested messages carry a four-byte length first, and arrays
  // carry a four-byte element count.
  m.set(zl::string_id(2), "ab");
  m.set(zl::u32_id(1), 0x01020304);
  m.set(zl::bool_id(1), true);
  m.append(zl::u32_array_id(3), 5);
  m.set(zl::message_id(4), zl::message());
  // Sorted by number, then type; little-endian numbers.
  EXPECT_EQ(stdBytes(m.flatten()),
            (std::vector<unsigned char>{0x4d, 0x05,                                // 5 fields
                                        0x01, 0x00, 0x00, 0x00, 0x01,              // bool 1
                                        0x01, 0x00, 0x00, 0x08, 4, 3, 2, 1,        // u32 1
                                        0x02, 0x00, 0x00, 0x20, 2, 0, 0, 0, 'a', 'b',  // string 2
                                        0x03, 0x00, 0x00, 0x88, 1, 0, 0, 0, 5, 0, 0, 0,  // u32[] 3
                                        0x04, 0x00, 0x00, 0x28, 2, 0, 0, 0, 0x4d, 0x00}));  // message 4
}

TEST(MessageTest, FlattenIntoArea) {
  zl::message m = everything();
  unsigned n = m.max_length();
  // Ten spare bytes filled with 0xee make a write beyond the message visible.
  std::vector<unsigned char> area(n + 10, 0xee);
  // One byte too little gives -1 and no partial length; exactly n bytes are enough.
  EXPECT_EQ(m.flatten(area.data(), n - 1), -1);
  EXPECT_EQ(m.flatten(area.data(), n), int(n));
  EXPECT_EQ(m.flatten(area.data(), unsigned(area.size())), int(n));
  // The first byte after the message must still hold the filler, even though the area offered was
  // larger.
  EXPECT_EQ(area[n], 0xee);
  zl::message back;
  EXPECT_TRUE(back.unflatten(area.data(), n));
  EXPECT_EQ(back, m);
}

// Every prefix of a valid frame is refused, and so is the frame with bytes
// appended.
// Fields written from another message (a reply's routing fields taken from
// its request) give the bytes of the message with those fields set.
TEST(MessageTest, AliasedFieldsFlattenAsIfSet) {
  // src plays the request. Its SYS_FROM {7, 1} is to become the reply's SYS_TO, and its SYS_TO {9}
  // the reply's SYS_FROM.
  zl::message src;
  src.set(SYS_FROM, vector<uint32_t>{7, 1});
  src.set(SYS_TO, vector<uint32_t>{9});
  src.set(zl::string_id(3), "text");
  // The aliases below keep these pointers, so src has to stay alive and unchanged until the last
  // flattenWith.
  const zl::field* from = src.findTagged(SYS_FROM.tagged());
  const zl::field* to = src.findTagged(SYS_TO.tagged());
  const zl::field* text = src.findTagged(zl::string_id(3).tagged());
  // The key in an alias decides the number and type the field is written under, in place of the
  // field's own. This is how the value of SYS_FROM can go out as SYS_TO.
  const uint32_t toKey = zl::field::keyOf(SYS_TO.num, SYS_TO.type);
  const uint32_t fromKey = zl::field::keyOf(SYS_FROM.num, SYS_FROM.type);
  // Numbers 0 and 0xfffff0 sort before and after every field of reply, covering an alias written
  // ahead of the first field and one left over after the last.
  const uint32_t lowKey = zl::field::keyOf(0, zl::TYPE_STRING), highKey = zl::field::keyOf(0xfffff0, zl::TYPE_STRING);

  zl::message reply;
  reply.set(zl::u32_id(1), 1u);
  reply.set(SYS_TO, vector<uint32_t>{1, 2, 3});  // an alias takes its place
  reply.set(SYS_REQID, 4u);
  reply.set(zl::bool_id(0xff0004), true);
  // The expected results are built with plain set calls, so the aliased output is compared with
  // the ordinary flatten path.
  zl::message routed = reply;
  routed.set(SYS_TO, vector<uint32_t>{7, 1});
  routed.set(SYS_FROM, vector<uint32_t>{9});
  zl::message onlyPaths;
  onlyPaths.set(SYS_TO, vector<uint32_t>{7, 1});
  onlyPaths.set(SYS_FROM, vector<uint32_t>{9});
  zl::message first = reply, last = reply;
  first.set(zl::string_id(0), "text");
  last.set(zl::string_id(0xfffff0), "text");

  struct Case {
    const char* name;
    // A reference, so the named messages are not copied. The temporary in the first row is bound
    // to it by brace initialization and lives as long as the array.
    const zl::message& base;
    std::vector<zl::field_alias> aliases;
    const zl::message& expect;
  } cases[] = {
      {"empty message", zl::message(), {{toKey, from}, {fromKey, to}}, onlyPaths},
      {"replaces one, adds one", reply, {{toKey, from}, {fromKey, to}}, routed},
      {"before every field", reply, {{lowKey, text}}, first},
      {"after every field", reply, {{highKey, text}}, last},
      {"no alias", reply, {}, reply},
  };
  for (const Case& c : cases) {
    vector<unsigned char> want = c.expect.flatten();
    // flatten returns an empty vector when it refuses a message. Stopping here also keeps
    // want.size() - 1 below from wrapping around.
    ASSERT_FALSE(want.empty()) << c.name;
    unsigned n = unsigned(c.aliases.size());
    const zl::field_alias* a = n ? c.aliases.data() : nullptr;
    EXPECT_EQ(zl::maxLengthWith(c.base, a, n), want.size()) << c.name;
    // The spare bytes let a result that is too long show up as a wrong length instead of a plain
    // -1.
    std::vector<unsigned char> got(want.size() + 8);
    int len = zl::flattenWith(c.base, a, n, got.data(), unsigned(got.size()));
    ASSERT_EQ(len, int(want.size())) << c.name;
    EXPECT_EQ(0, memcmp(got.data(), want.data(), want.size())) << c.name;
    EXPECT_EQ(zl::flattenWith(c.base, a, n, got.data(), unsigned(want.size() - 1)), -1) << c.name;
  }
}

TEST(MessageTest, TruncatedFramesFail) {
  vector<unsigned char> flat = everything().flatten();
  for (unsigned len = 0; len < flat.size(); ++len) {
    zl::message m;
    // The message starts with a field in it, so finding it empty afterwards shows that a failed
    // unflatten clears the old content.
    m.set(zl::u32_id(1), 1);
    EXPECT_FALSE(m.unflatten(flat.data(), len)) << "prefix of " << len << " bytes";
    EXPECT_TRUE(m.empty());
  }
  // A frame must be used up exactly. 0x4d is among the extra bytes because it is the magic, and
  // even the start of another message may not follow.
  for (unsigned char extra : {0, 1, 0x4d}) {
    vector<unsigned char> longer = flat;
    longer.push_back(extra);
    zl::message m;
    EXPECT_FALSE(m.unflatten(longer));
  }
}

// A changed frame either fails or is itself a valid frame: flattening what
// was read gives back the same bytes.
TEST(MessageTest, BitFlipsNeverCrash) {
  vector<unsigned char> flat = everything().flatten();
  for (unsigned i = 0; i < flat.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      vector<unsigned char> bad = flat;
      bad[i] ^= uint8_t(1 << bit);
      zl::message m;
      // Many flips only change a value, such as a letter in a string, and remain valid. What
      // matters is that each accepted frame is in its one canonical form, so flattening it again
      // gives the same bytes.
      if (m.unflatten(bad)) {
        EXPECT_EQ(stdBytes(m.flatten()), stdBytes(bad)) << i << ":" << bit;
      }
    }
  }
}

TEST(MessageTest, MalformedFramesFail) {
  struct Case {
    const char* name;
    std::vector<unsigned char> frame;
  };
  // The count is written seven bits at a time, low bits first, with the high bit meaning that more
  // follows. 80 00 is thus zero in two bytes and is refused as too long, and ff ff ff ff 1f needs
  // 33 bits. Tags must strictly rise, which rules out duplicates as well. The huge lengths test
  // for wraparound: 0x7fffffff elements of four bytes do not fit in 32 bits.
  const Case cases[] = {
      {"empty", {}},
      {"magic only", {0x4d}},
      {"bad magic", {0x4e, 0x00}},
      {"count beyond the fields", {0x4d, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"fields beyond the count", {0x4d, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"count not in shortest form", {0x4d, 0x80, 0x00}},
      {"count above 32 bits", {0x4d, 0xff, 0xff, 0xff, 0xff, 0x1f}},
      {"count unterminated", {0x4d, 0x81}},
      {"short tag", {0x4d, 0x01, 0x01, 0x00, 0x00}},
      {"unknown type 8", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x40, 0, 0, 0, 0}},
      {"unknown type 24", {0x4d, 0x01, 0x01, 0x00, 0x00, 0xc0, 0, 0, 0, 0}},
      {"reserved id bits", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x09, 0, 0, 0, 0}},
      {"bool 2", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02}},
      {"u64 short", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x10, 1, 2, 3, 4}},
      {"fields out of order",
       {0x4d, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"type order within a number",
       {0x4d, 0x02, 0x01, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"duplicate field",
       {0x4d, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {"string longer than the frame", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x20, 5, 0, 0, 0, 'a'}},
      {"string length 4G", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x20, 0xff, 0xff, 0xff, 0xff, 'a'}},
      {"array count beyond the bytes", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x88, 0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0}},
      {"bool array with 2", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x80, 2, 0, 0, 0, 1, 2}},
      {"nested length beyond", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x28, 9, 0, 0, 0, 0x4d, 0x00}},
      {"nested without header", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x28, 0, 0, 0, 0}},
      {"nested with a field missing", {0x4d, 0x01, 0x01, 0x00, 0x00, 0x28, 2, 0, 0, 0, 0x4d, 0x01}},
      {"message array element truncated",
       {0x4d, 0x01, 0x01, 0x00, 0x00, 0xa8, 1, 0, 0, 0, 3, 0, 0, 0, 0x4d, 0x00}},
  };
  for (const Case& c : cases) {
    zl::message m;
    EXPECT_FALSE(m.unflatten(c.frame.data(), unsigned(c.frame.size()))) << c.name;
    EXPECT_TRUE(m.empty()) << c.name;
  }
  zl::message m;
  // A null pointer with a nonzero length has to be refused before anything is read through it.
  EXPECT_FALSE(m.unflatten(nullptr, 2));
}

// Builds a chain of exactly depth messages, the outermost included. nested(3) holds 3, its child 2
// and the innermost 1, which has no child.
zl::message nested(unsigned depth) {
  zl::message m;
  m.set(zl::u32_id(1), depth);
  if (depth > 1) m.set(zl::message_id(2), nested(depth - 1));
  return m;
}

// The limit is inclusive: MAX_NESTING levels pass and one more is refused, both when writing and
// when reading.
TEST(MessageTest, NestingLimit) {
  zl::message ok = nested(zl::MAX_NESTING);
  EXPECT_EQ(roundTrip(ok), ok);

  zl::message deep = nested(zl::MAX_NESTING + 1);
  EXPECT_TRUE(deep.flatten().empty());
  // The area has the full max_length(), so the -1 can only come from the depth and not from lack
  // of room.
  std::vector<unsigned char> area(deep.max_length());
  EXPECT_EQ(deep.flatten(area.data(), unsigned(area.size())), -1);

  // The same depth built by hand on the wire.
  std::vector<unsigned char> frame = {0x4d, 0x00};
  // The starting frame is already one level, so wrapping it MAX_NESTING times gives one level too
  // many.
  for (unsigned i = 0; i < zl::MAX_NESTING; ++i) {
    // Magic, a count of one and the tag 0x28000002, which is message field 2. The length and the
    // inner frame follow.
    std::vector<unsigned char> outer = {0x4d, 0x01, 0x02, 0x00, 0x00, 0x28};
    uint32_t n = uint32_t(frame.size());
    // Low byte first: the initial two-byte frame gets the length 2, 0, 0, 0.
    for (int b = 0; b < 4; ++b) outer.push_back(uint8_t(n >> (8 * b)));
    outer.insert(outer.end(), frame.begin(), frame.end());
    frame = outer;
  }
  zl::message m;
  EXPECT_FALSE(m.unflatten(frame.data(), unsigned(frame.size())));
}

TEST(MessageTest, OversizeRefused) {
  zl::message big;
  big.set(zl::raw_id(1), vector<unsigned char>());
  // ref gives access to the stored value, so it grows in place.
  big.ref(zl::raw_id(1)).resize(zl::MAX_FLAT_LENGTH);  // plus header and field head
  EXPECT_GT(big.max_length(), zl::MAX_FLAT_LENGTH);
  EXPECT_TRUE(big.flatten().empty());
  std::vector<unsigned char> area(big.max_length());
  EXPECT_EQ(big.flatten(area.data(), unsigned(area.size())), -1);

  zl::message fits;
  fits.set(zl::raw_id(1), vector<unsigned char>());
  // The 10 bytes are the magic, the one-byte count, the four-byte tag and the four-byte length.
  // The flat size then lands exactly on the limit, which is still allowed.
  fits.ref(zl::raw_id(1)).resize(zl::MAX_FLAT_LENGTH - 10);
  vector<unsigned char> flat = fits.flatten();
  EXPECT_EQ(flat.size(), zl::MAX_FLAT_LENGTH);
  EXPECT_EQ(roundTrip(fits), fits);

  // A frame above the limit is refused before it is read.
  std::vector<unsigned char> frame(zl::MAX_FLAT_LENGTH + 1);
  memcpy(frame.data(), flat.data(), flat.size());
  zl::message m;
  EXPECT_FALSE(m.unflatten(frame.data(), unsigned(frame.size())));
}

TEST(MessageTest, EqualityMergeAndCopies) {
  zl::message a = everything();
  zl::message b = everything();
  EXPECT_EQ(a, b);
  // Changes a field one level down, so equality has to descend into nested messages.
  b.ref(zl::message_id(8)).set(zl::bool_id(1), false);
  EXPECT_NE(a, b);
  b = a;
  b.ref(zl::string_array_id(14))[0] = "z";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.get(zl::string_array_id(14))[0], string("a"));  // copies are deep

  zl::message base;
  base.set(zl::u32_id(1), 1);
  base.set(zl::string_id(2), "keep");
  zl::message delta;
  delta.set(zl::u32_id(1), 2);
  delta.set(zl::bool_id(1), true);
  delta.set(zl::u32_id(3), 3);
  // Fields in delta win and the others stay. u32 1 is replaced, while bool 1 is a new field
  // despite the shared number, so two fields plus three give four.
  base.merge(delta);
  EXPECT_EQ(base.size(), 4u);
  EXPECT_EQ(base.get(zl::u32_id(1), 0), 2u);
  EXPECT_EQ(base.get(zl::string_id(2)), string("keep"));
  EXPECT_TRUE(base.get(zl::bool_id(1), false));
  EXPECT_EQ(base.get(zl::u32_id(3), 0), 3u);

  // Merging a message nested in the target itself, and setting from a field
  // of the same message, read the source before the fields move.
  zl::message self;
  zl::message inner;
  inner.set(zl::string_id(1), "from inner");
  inner.set(zl::u32_id(0), 5);
  self.set(zl::message_id(50), inner);
  // The merged fields have numbers 0 and 1 and sort in front of 50, so inserting them shifts the
  // very field being read.
  self.merge(*self.find(zl::message_id(50)));
  EXPECT_EQ(self.get(zl::string_id(1)), string("from inner"));
  // The same hazard for set: string 0 goes in just before string 1, its own source.
  self.set(zl::string_id(0), *self.find(zl::string_id(1)));
  EXPECT_EQ(self.get(zl::string_id(0)), string("from inner"));
  // Merging with itself replaces each field by itself and adds none. The four are u32 0, string 0,
  // string 1 and message 50.
  self.merge(self);
  EXPECT_EQ(self.size(), 4u);
}

TEST(MessageTest, DumpShowsFields) {
  zl::message m;
  m.set(SYS_CMD, CMD_GETOBJ);
  m.set(zl::string_id(2), "a\"b\n");
  zl::message inner;
  inner.set(zl::bool_id(1), true);
  m.set(zl::message_id(4), inner);
  // On a little-endian host this constant lies in memory as c0 a8 01 01, which the dump prints as
  // 192.168.1.1.
  m.set(zl::be32_id(5), 0x0101a8c0u);
  // Fields come out in number order, not in the order they were set, and nested ones are indented
  // two spaces further. Quotes are escaped, a newline appears as \x0a so that each field keeps to
  // one line, and u32 values are shown in decimal and hex.
  EXPECT_EQ(std::string(m.dump2().c_str()),
            "{\n"
            "  0x000002 string: \"a\\\"b\\x0a\"\n"
            "  0x000004 message: {\n"
            "    0x000001 bool: true\n"
            "  }\n"
            "  0x000005 be32: 192.168.1.1\n"
            "  0xff0007 u32: 16646146 (0xfe0002)\n"
            "}\n");
  EXPECT_GT(everything().dump2().size(), 100u);
}

TEST(ErrorsTest, ErrorRepliesAndCleanSys) {
  zl::message e = zl::errorMsg(ERR_NOTFOUND, "no such item");
  EXPECT_TRUE(zl::isError(e));
  EXPECT_EQ(e.get(SYS_ERRNO, 0), ERR_NOTFOUND);
  EXPECT_EQ(zl::getErrno(e), ERR_NOTFOUND);
  EXPECT_EQ(zl::getError(e), string("no such item"));
  EXPECT_EQ(e.get(SYS_STATUS, 0), 2u);

  zl::message f = zl::failedMsg("bad file name");
  EXPECT_TRUE(zl::isError(f));
  EXPECT_EQ(zl::getErrno(f), ERR_FAILED);
  EXPECT_TRUE(zl::isError(zl::errorMsg(ERR_INUSE)));
  // An error without a text still counts as an error; getError then returns an empty string.
  EXPECT_TRUE(zl::getError(zl::errorMsg(ERR_INUSE)).empty());
  EXPECT_FALSE(zl::isError(zl::message()));
  EXPECT_TRUE(zl::isError(zl::taintedMsg()));
  EXPECT_TRUE(zl::isError(zl::badmodeMsg()));

  // Starts from an error reply, so cleanSys has real error fields to remove besides those added
  // below.
  zl::message m = f;
  m.set(SYS_TO, vector<uint32_t>{19, 1});
  // Numbers from the 0xff0000 range go whatever their type, so this string is removed although it
  // is no named field.
  m.set(zl::string_id(0xff0099), "any type");
  // The number just below that range, which has to survive.
  m.set(zl::u32_id(0xfeffff), 1);
  m.set(STD_ID, 4);
  zl::cleanSys(m);
  // Only STD_ID and 0xfeffff remain. The count also proves that the error fields copied from f are
  // gone.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.has(STD_ID));
  EXPECT_TRUE(m.has(zl::u32_id(0xfeffff)));
}

}  // namespace
