/*
 * Runs the input stream over string buffers, from formatted numbers and words to lines, raw reads,
 * stepping back and seeking. Most tests compare the stored value with the exact state bits, and
 * many also check the count or the text left in the input. State carries over from one call to the
 * next on the same stream, so the order of the calls within a test matters. Where a test goes on
 * reading after a failure, it clears the state first, since a stream that is not good refuses to
 * extract.
 */
#include "core/istream.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "core/sstream.h"
#include "core/string.h"

namespace {

// Copies by size, so the comparison does not depend on a terminator.
std::string text(const string& s) { return std::string(s.data(), s.size()); }

// What the stream still holds.
std::string rest(istream& is) {
  // Reading stops at -1, which no byte can produce because bytes come back as 0 to 255. The stream
  // must be good on entry, or the result is empty whatever the input still holds.
  std::string out;
  for (int c; (c = is.get()) != -1;) out.push_back(char(c));
  return out;
}

constexpr unsigned kEofFail = ios::eofbit | ios::failbit;

struct IntCase {
  const char* input;
  unsigned flags;  // base flags
  // Zero means no limit; with 2, the input 12345 yields 12 and leaves 345.
  int width;
  long long expected;
  unsigned state;
  const char* left;  // what stays in the input
};

TEST(IstreamNumber, IntTable) {
  // A number takes the rest of its word along: 42abc stores 42, consumes abc too and sets failbit.
  // An overflowing value is clamped to the int range without failbit, unlike in the standard
  // library. The 19-digit row shows a cap on the characters taken for an int: 15 are used and 6789
  // stays behind.
  const IntCase cases[] = {
      {"42", ios::dec, 0, 42, ios::eofbit, ""},
      {"  42 rest", ios::dec, 0, 42, 0, " rest"},
      {"\n\t-17\n", ios::dec, 0, -17, 0, "\n"},
      {"  42abc", ios::dec, 0, 42, kEofFail, ""},
      {"42abc def", ios::dec, 0, 42, ios::failbit, " def"},
      {"0x1f", ios::hex, 0, 31, ios::eofbit, ""},
      {"ff", ios::hex, 0, 255, ios::eofbit, ""},
      {"17", ios::oct, 0, 15, ios::eofbit, ""},
      {"19", ios::oct, 0, 1, kEofFail, ""},
      {"0x10", ios::dec, 0, 0, kEofFail, ""},
      {"abc", ios::dec, 0, 0, kEofFail, ""},
      {"", ios::dec, 0, 0, kEofFail, ""},
      {"   ", ios::dec, 0, 0, kEofFail, ""},
      {"12345", ios::dec, 2, 12, 0, "345"},
      {"1234567890123456789", ios::dec, 0, INT_MAX, 0, "6789"},
      {"2147483648", ios::dec, 0, INT_MAX, ios::eofbit, ""},
      {"-2147483649", ios::dec, 0, INT_MIN, ios::eofbit, ""},
  };
  for (const IntCase& c : cases) {
    istringstream is(string(c.input));
    is.setf(c.flags, ios::basefield);
    is.width(unsigned(c.width));
    // The 7 is a marker: rows without digits expect 0, so a failed conversion must still write the
    // variable.
    int v = 7;
    is >> v;
    EXPECT_EQ(v, c.expected) << '"' << c.input << '"';
    EXPECT_EQ(is.rdstate(), c.state) << '"' << c.input << '"';
    EXPECT_EQ(is.width(), unsigned(c.width)) << "width restored";
    // Without this the drain below would stop at once after a failed row and report nothing left.
    is.clear();
    EXPECT_EQ(rest(is), c.left) << '"' << c.input << '"';
  }
}

TEST(IstreamNumber, UnsignedAndWideTypes) {
  struct Case {
    const char* input;
    unsigned flags;
    unsigned long long expected;
    unsigned state;
  };
  // A minus sign wraps modulo 2 to the 32nd, so -5 becomes 4294967296 - 5 = 4294967291, while a
  // positive value that is too large is clamped.
  const Case u32[] = {
      {"4294967295", ios::dec, 4294967295u, ios::eofbit},
      {"4294967296", ios::dec, 4294967295u, ios::eofbit},  // saturates like a 32-bit strtoul
      {"-1", ios::dec, 4294967295u, ios::eofbit},
      {"-5", ios::dec, 4294967291u, ios::eofbit},
      {"DEADbeef", ios::hex, 0xdeadbeefu, ios::eofbit},
      {"12x", ios::dec, 12, kEofFail},
  };
  for (const Case& c : u32) {
    istringstream is(string(c.input));
    is.setf(c.flags, ios::basefield);
    unsigned v = 9;
    is >> v;
    EXPECT_EQ(v, c.expected) << c.input;
    EXPECT_EQ(is.rdstate(), c.state) << c.input;
  }

  istringstream is(string("18446744073709551615 ffffffffff -9000000000 70000 -3 2.5 1e3 x"));
  unsigned long long ull = 0;
  long long ll = 0;
  unsigned short us = 0;
  short ss = 0;
  double d = 0;
  float f = 0;
  is >> ull;
  EXPECT_EQ(ull, 18446744073709551615ULL);
  is >> hex >> ull >> dec;
  EXPECT_EQ(ull, 0xffffffffffULL);
  is >> ll;
  EXPECT_EQ(ll, -9000000000LL);
  is >> us;
  // The short types cut the value down instead of clamping it: 70000 - 65536 = 4464.
  EXPECT_EQ(us, static_cast<unsigned short>(70000));
  is >> ss;
  EXPECT_EQ(ss, -3);
  is.setf(ios::hex, ios::basefield);  // the base does not apply to floating point
  is >> d >> f;
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(f, 1000.0f);
  EXPECT_EQ(is.rdstate(), 0u);
  is >> d;
  EXPECT_EQ(d, 0.0) << "stored even on failure";
  EXPECT_EQ(is.rdstate(), kEofFail);

  // Every 64-bit value fits the word of the 64-bit types.
  istringstream wide(string("-9223372036854775808 0xFFFFFFFFFFFFFFFF 1777777777777777777777"));
  wide >> ll;
  EXPECT_EQ(ll, LLONG_MIN);
  wide >> hex >> ull;
  EXPECT_EQ(ull, 0xFFFFFFFFFFFFFFFFULL);
  // The leading 1 supplies one bit and the 21 sevens supply 63, which fills all 64 bits.
  wide.setf(ios::oct, ios::basefield);
  wide >> ull;
  EXPECT_EQ(ull, 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(wide.rdstate(), ios::eofbit);
}

TEST(IstreamNumber, NothingHappensWhenNotGood) {
  istringstream is(string("5"));
  is.setstate(ios::failbit);
  // Here the stream has failed before the extraction starts, so the 3 stays, whereas a conversion
  // that fails midway stores 0.
  int v = 3;
  is >> v;
  EXPECT_EQ(v, 3);
  EXPECT_EQ(is.rdstate(), ios::failbit);
}

TEST(IstreamWord, StringAndCharArray) {
  istringstream is(string("  word rest"));
  string s("old");
  is >> s;
  EXPECT_EQ(text(s), "word");
  EXPECT_EQ(is.rdstate(), 0u);
  EXPECT_EQ(rest(is), " rest");

  istringstream last(string("tail"));
  last >> s;
  EXPECT_EQ(text(s), "tail");
  EXPECT_EQ(last.rdstate(), ios::eofbit) << "a word at the end is not a failure";
  // The stream already has eofbit set, so nothing is read, yet the string is emptied and failbit
  // is added.
  last >> s;
  EXPECT_EQ(text(s), "");
  EXPECT_EQ(last.rdstate(), kEofFail);

  istringstream limited(string("abcdef"));
  limited.width(3);
  limited >> s;
  EXPECT_EQ(text(s), "abc");
  EXPECT_EQ(limited.width(), 3u) << "input leaves the width";
  limited >> s;
  EXPECT_EQ(text(s), "def");

  std::string longWord(1000, 'w');
  istringstream big(string(longWord.c_str()));
  big >> s;
  EXPECT_EQ(text(s), longWord);

  istringstream arr(string("  abcdef gh"));
  char buf[4];
  // No width is set, so the array size alone sets the limit: three characters and the terminator.
  // A width of 2 then tightens it to one character, and a width of 0 brings the array limit back.
  arr >> buf;
  EXPECT_STREQ(buf, "abc") << "the array bounds the word";
  arr.width(2);
  arr >> buf;
  EXPECT_STREQ(buf, "d") << "width - 1 characters";
  arr.width(0);
  arr >> buf;
  EXPECT_STREQ(buf, "ef");
  EXPECT_EQ(rest(arr), " gh");
}

TEST(IstreamWord, CharSkipsWhiteSpace) {
  istringstream is(string("  x\ty"));
  // The k shows that a failed character extraction leaves its target alone, unlike numbers and
  // strings.
  char a = 0, b = 0, c = 'k';
  unsigned char u = 0;
  is >> a >> b;
  EXPECT_EQ(a, 'x');
  EXPECT_EQ(b, 'y');
  is >> c;
  EXPECT_EQ(c, 'k');
  EXPECT_EQ(is.rdstate(), kEofFail) << "the end is a failed extraction";
  // The byte 0xff must arrive as data and not be taken for the -1 that marks the end.
  istringstream is2(string(" \xff"));
  is2 >> u;
  EXPECT_EQ(u, 0xff);
}

TEST(IstreamLine, GetlineString) {
  istringstream is(string("a\nb"));
  string s;
  is.getline(s, '\n');
  EXPECT_EQ(text(s), "a");
  EXPECT_EQ(is.rdstate(), 0u);
  // The delimiter is removed from the input but not counted.
  EXPECT_EQ(is.gcount(), 1u);
  // The last line is stored even though failbit is set, so a loop that tests only for failure
  // after the call would lose it.
  is.getline(s, '\n');
  EXPECT_EQ(text(s), "b");
  EXPECT_EQ(is.rdstate(), kEofFail) << "a last line without delim";
  is.getline(s, '\n');
  EXPECT_EQ(text(s), "") << "cleared even when not good";

  istringstream empty(string(""));
  empty.getline(s);
  EXPECT_EQ(text(s), "");
  EXPECT_EQ(empty.rdstate(), kEofFail);

  istringstream fields(string("k=v;;x"));
  fields.getline(s, ';');
  EXPECT_EQ(text(s), "k=v");
  fields.getline(s, ';');
  EXPECT_EQ(text(s), "");
  EXPECT_EQ(fields.rdstate(), 0u);
}

TEST(IstreamLine, GetlineBuffer) {
  struct Case {
    const char* input;
    unsigned n;
    const char* stored;
    unsigned state;
    unsigned gcount;
    const char* left;
  };
  // The size n includes the terminator, so 4 leaves room for three characters. When the buffer is
  // full, a delimiter coming next is still consumed and counts as success, as in the second row;
  // any other character stays in the input and sets failbit. With n of 1 the same rule applies to
  // an empty line.
  const Case cases[] = {
      {"abcdef\n", 4, "abc", ios::failbit, 3, "def\n"},
      {"abc\nde", 4, "abc", 0, 3, "de"},
      {"ab\ncd", 10, "ab", 0, 2, "cd"},
      {"abc", 4, "abc", kEofFail, 3, ""},
      {"ab", 10, "ab", kEofFail, 2, ""},
      {"\nx", 1, "", 0, 0, "x"},
      {"yx", 1, "", ios::failbit, 0, "yx"},
  };
  for (const Case& c : cases) {
    istringstream is(string(c.input));
    char buf[16];
    // The filler makes a missing terminator show up as trailing Z characters in the comparison.
    memset(buf, 'Z', sizeof buf);
    is.getline(buf, c.n, '\n');
    EXPECT_STREQ(buf, c.stored) << c.input;
    EXPECT_EQ(is.rdstate(), c.state) << c.input;
    EXPECT_EQ(is.gcount(), c.gcount) << c.input;
    is.clear();
    EXPECT_EQ(rest(is), c.left) << c.input;
  }

  istringstream is(string("x"));
  char buf[4] = "q";
  // A size of zero has no room even for a terminator, so the buffer must stay as it was.
  is.getline(buf, 0, '\n');
  EXPECT_EQ(is.rdstate(), ios::failbit);
  EXPECT_STREQ(buf, "q");
}

TEST(IstreamLine, GetBufferStopsBeforeDelim) {
  istringstream is(string("ab,cd"));
  char buf[8];
  is.get(buf, sizeof buf, ',');
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(is.gcount(), 2u);
  EXPECT_EQ(is.rdstate(), 0u);
  EXPECT_EQ(is.peek(), ',');
  // The bounded get left the comma in the input, and the next one would stop on it at once.
  is.get();
  is.get(buf, 2, ',');
  EXPECT_STREQ(buf, "c") << "n - 1 characters";
  is.get(buf, sizeof buf, ',');
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(is.rdstate(), kEofFail);
}

TEST(IstreamChars, GetPeekIgnore) {
  istringstream is(string("ab,cd"));
  // Three characters leave the input but the count is 2, because the delimiter is not included.
  is.ignore(10, ',');
  EXPECT_EQ(is.gcount(), 2u);
  EXPECT_EQ(is.rdstate(), 0u);
  EXPECT_EQ(is.peek(), 'c');
  EXPECT_EQ(is.get(), 'c');
  char c = 0;
  is.get(c);
  EXPECT_EQ(c, 'd');
  EXPECT_EQ(is.gcount(), 1u);
  EXPECT_EQ(is.peek(), -1);
  EXPECT_EQ(is.rdstate(), 0u) << "peek at the end changes nothing";
  is.get(c);
  EXPECT_EQ(c, 'd') << "unchanged at the end";
  EXPECT_EQ(is.rdstate(), kEofFail);
  EXPECT_EQ(is.get(), -1);

  istringstream end(string("xyz"));
  EXPECT_EQ(end.get(), 'x');
  end.ignore(10);
  EXPECT_EQ(end.gcount(), 2u);
  EXPECT_EQ(end.rdstate(), ios::eofbit) << "ignore sets eof only";
  istringstream high(string("\xfe"));
  EXPECT_EQ(high.get(), 0xfe);
  EXPECT_EQ(high.get(), -1);
  // The count still belongs to the successful get, as the failed one does not reset it.
  EXPECT_EQ(high.gcount(), 1u);
  EXPECT_EQ(high.rdstate(), kEofFail);
}

TEST(IstreamChars, ReadAndReadsome) {
  istringstream is(string("hello world"));
  char buf[32] = {};
  is.read(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(is.gcount(), 5u);
  EXPECT_EQ(is.readsome(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), " wo");
  // Asking for more than is there returns what remains: 5 + 3 + 3 makes up the 11 characters of
  // the input.
  EXPECT_EQ(is.readsome(buf, 30), 3);
  EXPECT_EQ(is.gcount(), 3u);
  EXPECT_EQ(is.readsome(buf, 30), 0);
  is.read(buf, 1);
  EXPECT_EQ(is.gcount(), 0u);
  EXPECT_EQ(is.rdstate(), kEofFail);
  EXPECT_EQ(is.readsome(buf, 30), 0);
}

TEST(IstreamChars, PutbackUnget) {
  istringstream is(string("ab"));
  is.unget();
  EXPECT_EQ(is.rdstate(), ios::badbit) << "nothing to step back over";
  is.clear();
  EXPECT_EQ(is.get(), 'a');
  // The refused putback does not move the position, so once the state is cleared the matching byte
  // is accepted and can be read again.
  is.putback('x');
  EXPECT_EQ(is.rdstate(), ios::badbit) << "not the byte read";
  is.clear();
  is.putback('a');
  EXPECT_EQ(is.rdstate(), 0u);
  EXPECT_EQ(is.get(), 'a');
  EXPECT_EQ(is.get(), 'b');
  is.unget();
  EXPECT_EQ(is.get(), 'b');
  is.get();
  is.unget();
  EXPECT_EQ(is.rdstate(), kEofFail) << "not good: sets fail";
}

TEST(IstreamState, WsAndSeeking) {
  istringstream is(string("   x"));
  ws(is);
  EXPECT_EQ(is.rdstate(), 0u);
  EXPECT_EQ(is.tellg(), 3);
  is >> ws;
  EXPECT_EQ(is.get(), 'x');
  is >> ws;
  EXPECT_EQ(is.rdstate(), ios::eofbit) << "ws sets eof only";
  is >> ws;
  EXPECT_EQ(is.rdstate(), kEofFail) << "not good: sets fail";
  EXPECT_EQ(is.tellg(), -1);

  istringstream s2(string("abc"));
  s2.seekg(1);
  EXPECT_EQ(s2.rdstate(), ios::failbit) << "a string buffer does not seek";
  EXPECT_EQ(s2.sync(), -1);

  // Without a buffer the stream starts out bad, so reads return -1 without needing one.
  istream nobuf(nullptr);
  EXPECT_EQ(nobuf.rdstate(), ios::badbit);
  EXPECT_EQ(nobuf.get(), -1);
  EXPECT_EQ(nobuf.peek(), -1);
}

}  // namespace
