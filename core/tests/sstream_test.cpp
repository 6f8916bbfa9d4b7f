/*
 * Checks the string buffer and the streams built on it: which part of the text str() returns, how
 * the text grows, and how reads and writes share one buffer. In output mode the put position
 * decides where the returned text ends, while in input mode the whole text comes back. One fixture
 * replaces the allocation hook for the length of a test, so that growth can be checked by the
 * block sizes requested. The remaining tests move the text out, replace it, or alternate writing
 * and reading, and then use the same buffer again.
 */
#include "core/sstream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/hooks.h"
#include "core/iostream.h"
#include "core/string.h"

namespace {

std::string text(const string& s) { return std::string(s.data(), s.size()); }

TEST(Ostringstream, InitialTextAndModes) {
  struct Case {
    unsigned mode;
    const char* written;
    const char* expected;
  };
  const Case cases[] = {
      {ios::out, "ab", "ab"},                   // writes over the text from its start
      {ios::out | ios::app, "ab", "helloab"},   // writes after it
      {ios::out, "", ""},                       // nothing written: nothing returned
      {ios::out, "abcdefgh", "abcdefgh"},       // past the initial text
      {ios::out | ios::app, "", "hello"},
  };
  for (const Case& c : cases) {
    ostringstream os(string("hello"), c.mode);
    os << c.written;
    // The result stops at the put position, so "ab" written over "hello" gives "ab" and not
    // "abllo".
    EXPECT_EQ(text(os.str()), c.expected) << c.mode << " " << c.written;
    EXPECT_EQ(os.rdstate(), 0u);
  }
  ostringstream plain;
  plain << "x=" << 5 << ' ' << true;
  EXPECT_EQ(text(plain.str()), "x=5 1");
}

// Records the block sizes that strings ask for.
class AllocationLog : public ::testing::Test {
 protected:
  // The hook is a plain function pointer and cannot carry an object, so it finds the running
  // fixture's vector through this static pointer.
  static std::vector<size_t>* log;
  static void* recording(const void*, size_t bytes) {
    if (log) log->push_back(bytes);
    return malloc(bytes);
  }
  void SetUp() override {
    saved_ = mallocRelated;
    log = &sizes_;
    mallocRelated = recording;
  }
  void TearDown() override {
    mallocRelated = saved_;
    log = nullptr;
  }
  std::vector<size_t> sizes_;
  void* (*saved_)(const void*, size_t) = nullptr;
};
std::vector<size_t>* AllocationLog::log = nullptr;

TEST_F(AllocationLog, TextGrowsByAtLeastTwentyThenDoubles) {
  ostringstream os(string(), ios::out);
  // Discards what constructing the stream requested, so that only growth caused by put() is
  // counted.
  sizes_.clear();
  // The put area ends at the 20 characters asked for and not at the 27 a 32-byte block can hold.
  // The 21st character therefore already triggers the second request: 40 + 5 rounds up to 48.
  for (int i = 0; i < 25; ++i) os.put(char('a' + i));
  // 20 bytes, then 40 (blocks of length + 5 rounded up to 8).
  EXPECT_EQ(sizes_, (std::vector<size_t>{32, 48}));
  std::string expected;
  for (int i = 0; i < 25; ++i) expected.push_back(char('a' + i));
  EXPECT_EQ(text(os.str()), expected);

  sizes_.clear();
  // Doubling from 40 reaches 10240 after eight steps, enough for all 10025 characters and within
  // the limit of ten. Growing by a fixed 20 would take about 500 requests.
  for (int i = 0; i < 10000; ++i) os.put('z');
  EXPECT_LE(sizes_.size(), 10u) << "doubling keeps the number of allocations small";
  EXPECT_EQ(os.str().size(), 10025u);
}

TEST(Stringbuf, StrMovesOutAndEmpties) {
  stringbuf sb(string("hello world"), ios::out);
  ostream os(&sb);
  os << "HELLO";
  EXPECT_EQ(text(sb.str()), "HELLO");
  // On an rvalue, str() gives the text away. The put area has to be reset with it, or the next
  // write would go to a block that now belongs to taken.
  string taken = std::move(sb).str();
  EXPECT_EQ(text(taken), "HELLO") << "cut at the put position";
  EXPECT_EQ(text(sb.str()), "");
  os << "again";
  EXPECT_EQ(text(sb.str()), "again") << "the emptied buffer keeps working";

  stringbuf in(string("data"), ios::in);
  EXPECT_EQ(text(in.str()), "data");
  EXPECT_EQ(text(std::move(in).str()), "data");
  EXPECT_EQ(text(in.str()), "");
  EXPECT_EQ(in.sgetc(), -1);
}

TEST(Stringbuf, StrReplacesTheText) {
  stringbuf sb(string("abc"), ios::in);
  EXPECT_EQ(sb.sbumpc(), 'a');
  sb.str(string("xyz"));
  EXPECT_EQ(sb.sbumpc(), 'x') << "reading starts again";
  sb.str(sb.str());  // its own text
  EXPECT_EQ(sb.sbumpc(), 'x');
  EXPECT_EQ(sb.in_avail(), 2);

  // With app, replacing the text leaves the put position at its end, so '3' lands behind "12"
  // instead of overwriting it.
  stringbuf out(string("abc"), ios::out | ios::app);
  out.str(string("12"));
  out.sputc('3');
  EXPECT_EQ(text(out.str()), "123");
}

TEST(Stringbuf, ReadsCatchUpWithWrites) {
  stringbuf sb(string(), ios::in | ios::out);
  iostream io(&sb);
  io << "12 34";
  int a = 0, b = 0;
  io >> a >> b;
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(io.rdstate(), ios::eofbit);
  // Reading 34 ran into the end of the text and set eofbit. Without the clear, neither the next
  // write nor the next read would do anything.
  io.clear();
  io << " 56";
  io >> a;
  EXPECT_EQ(a, 56);
}

TEST(Stringbuf, OverflowAndUnderflowEdges) {
  stringbuf sb(string(""), ios::out);
  // Passing -1 stores nothing and returns -1, the same value as a failure. The following 0xe9 must
  // come back as 233 and not as a negative char, or callers could not tell bytes from errors.
  EXPECT_EQ(sb.overflow(-1), -1);
  EXPECT_EQ(sb.overflow(0xe9), 0xe9);
  EXPECT_EQ(text(sb.str()), "\xe9");

  stringbuf readOnly(string("r"), ios::in);
  EXPECT_EQ(readOnly.sputc('w'), -1) << "no writing without ios::out";
  EXPECT_EQ(text(readOnly.str()), "r");
}

TEST(Istringstream, ReadsACopy) {
  string source("7 eight");
  istringstream is(source);
  // Emptying the source before the first read shows that the stream holds text of its own.
  source.clear();
  int n = 0;
  string word;
  is >> n >> word;
  EXPECT_EQ(n, 7);
  EXPECT_EQ(text(word), "eight");
  EXPECT_EQ(text(is.str()), "7 eight");
}

}  // namespace
