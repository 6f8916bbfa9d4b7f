// Raw packet templates over the bus (handler 6): each of the ordered checks
// refused with its message, the first failing check winning, and the
// template forms the checks leave.
#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

template <class T>
vector<T> repeated(unsigned n, const T& v) {
  vector<T> out;
  for (unsigned i = 0; i < n; ++i) out.push_back(v);
  return out;
}

// One random range: byte offset in the header, width in bits, then the from and to values.
// range(1, 8, 1, 2) breaks none of the range checks, so 17 copies of it can fail only on their
// number.
zl::message range(uint32_t off, uint32_t width, uint32_t from, uint32_t to) {
  zl::message r;
  r.set(zl::u32_id(1), off);
  r.set(zl::u32_id(2), width);
  r.set(zl::u32_id(3), from);
  r.set(zl::u32_id(4), to);
  return r;
}

// Two digits a byte, so 257 bytes are 514 digits.
std::string hexBytes(unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += "ab";
  return s;
}

class RawTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp(false)) GTEST_SKIP() << "needs root and network namespaces";
    env.startGenerator();
  }
  Env env;
};

TEST_F(RawTemplates, EveryCheckRefusesWithItsMessage) {
  zl::message named;
  // The one record that exists during the refusals: it provides the name clash and is the single
  // entry counted after the loop.
  named.set(STD_NAME, "taken");
  ASSERT_NE(env.addId(6, named), 0u);
  struct Case {
    const char* what;
    zl::message obj;
    const char* error;
  };
  // Builds a message inside an initializer, so that each case shows just the fields that make it
  // fail.
  auto with = [](auto fill) {
    zl::message m;
    fill(m);
    return m;
  };
  std::vector<Case> cases = {
      {"no hex", with([](zl::message& m) { m.set(zl::string_id(2), "zz"); }), "header must contain hex string"},
      {"odd digits", with([](zl::message& m) { m.set(zl::string_id(2), "0a0"); }), "header must contain hex string"},
      {"257 bytes", with([](zl::message& m) { m.set(zl::string_id(2), hexBytes(257).c_str()); }),
       "header > 256 bytes"},
      {"17 random bytes",
       with([](zl::message& m) {
         // Offsets are cut to the number of masks, as AcceptedFormsAndNames shows with 5 offsets
         // and 3 masks. The 20 masks keep all 17 offsets, one over the limit; with 16 masks or
         // fewer the case would not reach it.
         m.set(zl::u32_array_id(6), repeated<uint32_t>(17, 1));
         m.set(zl::u32_array_id(7), repeated<uint32_t>(20, 0));
       }),
       "only 16 random bytes in header supported"},
      {"17 ranges",
       with([](zl::message& m) { m.set(zl::message_array_id(14), repeated(17, range(1, 8, 1, 2))); }),
       "only 16 random ranges in header supported"},
      {"range offset 256", with([](zl::message& m) { m.set(zl::message_array_id(14), vector<zl::message>{range(256, 8, 1, 2)}); }),
       "max supported offset is 255 for random range"},
      {"range width 12", with([](zl::message& m) { m.set(zl::message_array_id(14), vector<zl::message>{range(1, 12, 1, 2)}); }),
       "unsupported random range width"},
      {"8-bit to 256", with([](zl::message& m) { m.set(zl::message_array_id(14), vector<zl::message>{range(1, 8, 1, 256)}); }),
       "8bit wide random range max to value is 255"},
      {"16-bit to 65536",
       with([](zl::message& m) { m.set(zl::message_array_id(14), vector<zl::message>{range(1, 16, 1, 65536)}); }),
       "16bit wide random range max to value is 65535"},
      {"from equals to",
       with([](zl::message& m) { m.set(zl::message_array_id(14), vector<zl::message>{range(10, 16, 1000, 1000)}); }),
       "random range to value <= from value"},
      {"3 ip headers", with([](zl::message& m) { m.set(zl::u32_array_id(8), vector<uint32_t>{14, 34, 54}); }),
       "only 2 ip headers supported"},
      {"3 ipv6 headers", with([](zl::message& m) { m.set(zl::u32_array_id(13), vector<uint32_t>{14, 54, 94}); }),
       "only 2 ipv6 headers supported"},
      {"2 udp headers", with([](zl::message& m) { m.set(zl::u32_array_id(9), vector<uint32_t>{34, 42}); }),
       "only 1 udp header supported"},
      {"2 udp checksum flags", with([](zl::message& m) { m.set(zl::bool_array_id(16), vector<bool>{true, true}); }),
       "only 1 udp header supported"},
      {"2 tcp headers", with([](zl::message& m) { m.set(zl::u32_array_id(15), vector<uint32_t>{34, 54}); }),
       "only 1 tcp header supported"},
      {"name taken", with([](zl::message& m) { m.set(STD_NAME, "taken"); }), "already have such name"},
      // The first failing check wins: bad hex before a taken name.
      {"order", with([](zl::message& m) {
         // Both fields are bad on their own, so the text of the reply tells which check ran first.
         m.set(STD_NAME, "taken");
         m.set(zl::string_id(2), "xy");
       }),
       "header must contain hex string"},
  };
  for (const Case& c : cases) {
    // add() returns the raw reply; addId() would itself report a test failure on the expected
    // error.
    zl::message r = env.add(6, c.obj);
    EXPECT_TRUE(zl::isError(r)) << c.what;
    // The error number is the same for every case, so only the text compared next shows which
    // check refused.
    EXPECT_EQ(zl::getErrno(r), ERR_FAILED) << c.what;
    EXPECT_STREQ(zl::getError(r).c_str(), c.error) << c.what;
  }
  EXPECT_EQ(env.all(6).size(), 1u) << "a refused add left a record";

  // Setting an empty name is the check before the name clash.
  unsigned id = env.addId(6, zl::message());
  // The target is a valid record with an automatic name, which leaves the empty name as the only
  // thing to refuse.
  zl::message set;
  set.set(STD_ID, id);
  set.set(STD_NAME, "");
  zl::message r = env.command(6, CMD_SETOBJ, set);
  EXPECT_STREQ(zl::getError(r).c_str(), "cannot set empty name");
}

TEST_F(RawTemplates, AcceptedFormsAndNames) {
  zl::message a;
  // 256 bytes is the longest header accepted; the refusal cases cover 257.
  a.set(zl::string_id(2), hexBytes(256).c_str());
  unsigned id = env.addId(6, a);
  zl::message got = env.get(6, id);
  // Field 3 of the reply is the header length in bytes, not in hex digits.
  EXPECT_EQ(got.get(zl::u32_id(3), 0u), 256u);
  EXPECT_STREQ(got.get(STD_NAME, string()).c_str(), "pt0");

  zl::message b;
  // Blanks, a newline and upper-case digits are accepted between and in the bytes: this is 0a 0b
  // 0c, hence the length 3 below.
  b.set(zl::string_id(2), "0a 0B\n0c");
  b.set(zl::u32_array_id(6), vector<uint32_t>{1, 2, 3, 4, 5});
  // A mask of 0 still counts as an entry, so three of the five offsets remain.
  b.set(zl::u32_array_id(7), vector<uint32_t>{0xf0, 0x0f, 0});
  id = env.addId(6, b);
  got = env.get(6, id);
  EXPECT_EQ(got.get(zl::u32_id(3), 0u), 3u);
  EXPECT_EQ(got.get(zl::u32_array_id(6)).size(), 3u) << "offsets cut to the masks";
  EXPECT_STREQ(got.get(STD_NAME, string()).c_str(), "pt1");

  // An empty header is a template without header bytes.
  id = env.addId(6, zl::message());
  // The default of 99 keeps a missing length field from passing as 0.
  EXPECT_EQ(env.get(6, id).get(zl::u32_id(3), 99u), 0u);
  EXPECT_STREQ(env.get(6, id).get(STD_NAME, string()).c_str(), "pt2");

  // A name taken by the user is skipped by the counter.
  zl::message n;
  // pt0 to pt2 are used up above, so pt3 is the name the counter would give next. With it taken,
  // the following unnamed template must become pt4 and not fail on the clash.
  n.set(STD_NAME, "pt3");
  env.addId(6, n);
  id = env.addId(6, zl::message());
  EXPECT_STREQ(env.get(6, id).get(STD_NAME, string()).c_str(), "pt4");
}

}  // namespace
