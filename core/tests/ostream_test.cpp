/*
 * Checks how the output stream turns values into text and how it reacts when its buffer fails. The
 * formatting table runs each printing function on a fresh string stream and compares the text
 * produced, so flags, width and fill cannot leak from one case into the next. The state tests put
 * a stream on buffers that refuse bytes, seeks or flushes and look at which bits appear and what
 * later output does. The last tests cover the settings, the link between state and buffer, and the
 * per-stream user words.
 */
#include "core/ostream.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "core/fdstream.h"
#include "core/sstream.h"
#include "core/string.h"

namespace {

// Copies by pointer and size, so a NUL inside the text does not cut the result short; the
// string_view case depends on it.
std::string text(const string& s) { return std::string(s.data(), s.size()); }

std::string render(const std::function<void(ostream&)>& print) {
  ostringstream os;
  print(os);
  EXPECT_EQ(os.rdstate(), 0u);
  return text(os.str());
}

struct FormatCase {
  const char* name;
  std::function<void(ostream&)> print;
  std::string expected;
};

TEST(OstreamFormat, Table) {
  // snprintf fills at most 31 characters and a terminating NUL, and the resize drops that NUL.
  // 1e300 with six decimals would need 308 characters, so the expected text is its first 31.
  std::string huge(32, '\0');
  snprintf(&huge[0], huge.size(), "%.*f", 6, 1e300);
  huge.resize(31);

  // Some expectations differ from std::ostream: an unsigned char prints as a number, oct together
  // with hex means octal, and showbase puts its octal prefix even before zero, giving 00.
  const FormatCase cases[] = {
      {"width pads one item on the left",
       [](ostream& os) { os << setfill('*') << setw(5) << "ab" << "cd"; }, "***abcd"},
      {"left pads after, then back to right",
       [](ostream& os) {
         os.fill('*');
         os.width(5);
         os.setf(ios::left, ios::adjustfield);
         // Only this item is left adjusted. It yields "ab***", the stream then falls back to right
         // adjustment, and the next item yields "***cd", which makes the six stars in the middle.
         os << "ab";
         os.width(5);
         os << "cd";
       },
       "ab******cd"},
      {"text longer than the width", [](ostream& os) { os << setw(2) << "abcd"; }, "abcd"},
      {"wide padding", [](ostream& os) { os << setw(150) << 'x'; }, std::string(149, ' ') + "x"},
      {"showbase prefix takes the width",
       [](ostream& os) {
         os.setf(ios::showbase);
         // The padding goes in front of the prefix and counts it: 0xff takes four of the six
         // columns, leaving two spaces.
         os << setw(6) << hex << 255u;
       },
       "    0xff"},
      {"hex byte with fill 0",
       [](ostream& os) { os << setfill('0') << setw(2) << hex << 10 << setw(2) << 171; }, "0aab"},
      {"signed int in hex is unsigned", [](ostream& os) { os << hex << -1; }, "ffffffff"},
      {"signed int in decimal", [](ostream& os) { os << -1; }, "-1"},
      {"long long in hex", [](ostream& os) { os << hex << -1LL; }, "ffffffffffffffff"},
      {"long long decimal", [](ostream& os) { os << -9000000000LL; }, "-9000000000"},
      {"unsigned long long decimal", [](ostream& os) { os << 18446744073709551615ULL; },
       "18446744073709551615"},
      {"octal", [](ostream& os) { os.setf(ios::oct, ios::basefield); os << 8; }, "10"},
      {"octal with showbase",
       [](ostream& os) { os.setf(ios::oct | ios::showbase); os << 8u << ' ' << 0u; }, "010 00"},
      {"octal wins over hex", [](ostream& os) { os.setf(ios::oct | ios::hex, ios::basefield); os << 64; },
       "100"},
      {"no base flag is decimal", [](ostream& os) { os.flags(0); os << 255; }, "255"},
      {"dec after hex", [](ostream& os) { os << hex << 255 << ' ' << dec << 255; }, "ff 255"},
      {"showbase in decimal adds nothing", [](ostream& os) { os.setf(ios::showbase); os << 7; }, "7"},
      {"bool as digit", [](ostream& os) { os << true << false; }, "10"},
      {"bool as word",
       [](ostream& os) { os.setf(ios::boolalpha); os << true << ' ' << false; }, "true false"},
      {"double default precision", [](ostream& os) { os << 1.5; }, "1.500000"},
      {"double scientific", [](ostream& os) { os.setf(ios::scientific); os << 1.5; }, "1.500000e+00"},
      {"double precision 2", [](ostream& os) { os.precision(2); os << 3.14159; }, "3.14"},
      {"double ignores the base", [](ostream& os) { os << hex << 2.0; }, "2.000000"},
      {"double padded", [](ostream& os) { os << setw(10) << 1.5; }, "  1.500000"},
      {"huge double cut to 31 characters", [](ostream& os) { os << 1e300; }, huge},
      {"null C string", [](ostream& os) { os << static_cast<const char*>(nullptr); }, "(null)"},
      {"string_view with a NUL", [](ostream& os) { os << string_view("a\0b", 3); },
       std::string("a\0b", 3)},
      {"string through its view", [](ostream& os) { os << string("word"); }, "word"},
      {"char padded", [](ostream& os) { os << setw(3) << 'x'; }, "  x"},
      {"null pointer", [](ostream& os) { os << static_cast<const void*>(nullptr); }, "0x0"},
      {"pointer", [](ostream& os) { os << reinterpret_cast<const void*>(0x12ab); }, "0x12ab"},
      {"pointer keeps the flags",
       [](ostream& os) { os << reinterpret_cast<const void*>(0x10) << ' ' << 16; }, "0x10 16"},
      {"short and unsigned char promote",
       [](ostream& os) { os << static_cast<short>(-3) << ' ' << static_cast<unsigned char>(65); },
       "-3 65"},
      {"long and size_t", [](ostream& os) { os << -5L << ' ' << sizeof(int); }, "-5 4"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(render(c.print), c.expected) << c.name;
}

TEST(OstreamFormat, WidthIsResetAfterEachItem) {
  ostringstream os;
  os.width(4);
  os.setf(ios::left, ios::adjustfield);
  os << 1;
  EXPECT_EQ(os.width(), 0u);
  // Left adjustment lasts for one item, just like the width, whereas in the standard library it
  // stays until changed. Code that prints a left-aligned column has to set it again for each item.
  EXPECT_EQ(os.flags() & ios::adjustfield, ios::right);
  os << 2;
  EXPECT_EQ(text(os.str()), "1   2");
}

TEST(OstreamState, BufferFailuresSetBits) {
  {
    stringbuf sb(string("abc"), ios::in);  // no put area and no growth
    ostream os(&sb);
    os.put('x');
    EXPECT_EQ(os.rdstate(), ios::badbit) << "put refused";
  }
  {
    stringbuf sb(string("abc"), ios::in);
    ostream os(&sb);
    os.write("abc", 3);
    EXPECT_EQ(os.rdstate(), ios::badbit) << "write that takes nothing";
  }
  {
    // The write error can only surface when the buffer is flushed. The single character fits in
    // the buffer and leaves the state at 0, and endl then forces the flush that fails.
    ofdstreambuf sb(-1);  // every write(2) fails
    ostream os(&sb);
    os << "x";
    EXPECT_EQ(os.rdstate(), 0u) << "still buffered";
    os << endl;
    EXPECT_EQ(os.rdstate(), ios::badbit) << "sync failure";
    sb.detach();
  }
  {
    stringbuf sb;
    ostream os(&sb);
    // Nothing has been written, so position 5 does not exist. A refused seek sets failbit, while
    // refused bytes and failed flushes set badbit.
    os.seekp(5);
    EXPECT_EQ(os.rdstate(), ios::failbit) << "seek failure";
    EXPECT_EQ(os.tellp(), -1);
  }
}

TEST(OstreamState, NothingRunsOnceTheStateIsSet) {
  ostringstream os;
  os << "a";
  // Even eofbit alone stops output, formatted or not: everything from "b" to "e" is dropped, and
  // only after the clear() does "f" follow "a".
  os.clear(ios::eofbit);
  os << "b" << 5 << 'c';
  os.put('d').write("e", 1);
  os.clear();
  os << "f";
  EXPECT_EQ(text(os.str()), "af");

  ostream nobuf(nullptr);
  EXPECT_EQ(nobuf.rdstate(), ios::badbit);
  nobuf << "x" << endl;  // must not touch a buffer
  EXPECT_EQ(nobuf.tellp(), -1);
}

TEST(OstreamState, TellpReportsThePutPosition) {
  ostringstream os;
  os << "hello";
  EXPECT_EQ(os.tellp(), 5);
}

TEST(OstreamBuffer, CopiesAnotherBuffer) {
  // A different last character makes a lost tail visible, which a run of equal letters would show
  // only through its length.
  std::string big(1000, 'q');
  big[999] = 'z';
  istringstream in(string(big.data(), unsigned(big.size())));
  ostringstream out;
  out << "<" << in.rdbuf() << ">";
  EXPECT_EQ(text(out.str()), "<" + big + ">");

  ostringstream none;
  none << static_cast<streambuf*>(nullptr);
  EXPECT_EQ(none.rdstate(), ios::badbit);
}

TEST(Ios, SettersReturnThePreviousValue) {
  ostringstream os;
  EXPECT_EQ(os.flags(), ios::dec);
  EXPECT_EQ(os.precision(), 6u);
  EXPECT_EQ(os.fill(), ' ');
  EXPECT_EQ(os.setf(ios::hex, ios::basefield), ios::dec);
  EXPECT_EQ(os.flags(), ios::hex);
  // showbase lies outside the mask and is ignored, so the call only exchanges hex for dec and
  // flags() is exactly dec afterwards.
  EXPECT_EQ(os.setf(ios::showbase | ios::dec, ios::basefield), ios::hex) << "outside the mask kept";
  EXPECT_EQ(os.flags(), ios::dec);
  EXPECT_EQ(os.setf(ios::boolalpha), ios::dec);
  EXPECT_EQ(os.flags(0x123), ios::dec | ios::boolalpha);
  EXPECT_EQ(os.precision(3), 6u);
  EXPECT_EQ(os.width(7), 0u);
  EXPECT_EQ(os.width(0), 7u);
  EXPECT_EQ(os.fill('0'), ' ');
}

TEST(Ios, ClearWithoutBufferIsBad) {
  ostringstream os;
  streambuf* own = os.rdbuf();
  os.clear(ios::failbit);
  EXPECT_EQ(os.rdstate(), ios::failbit);
  // Changing the buffer resets the state before the missing buffer is taken into account: the
  // earlier failbit is gone and badbit stands alone.
  EXPECT_EQ(os.rdbuf(nullptr), own);
  EXPECT_EQ(os.rdstate(), ios::badbit);
  // A stream without a buffer cannot be made good; clear() leaves badbit set until a buffer is
  // attached again.
  os.clear();
  EXPECT_EQ(os.rdstate(), ios::badbit);
  EXPECT_EQ(os.rdbuf(own), nullptr);
  EXPECT_EQ(os.rdstate(), 0u);
  EXPECT_TRUE(static_cast<bool>(os));
  os.setstate(ios::eofbit);
  EXPECT_TRUE(static_cast<bool>(os)) << "eof alone is not a failure";
  os.setstate(ios::failbit);
  EXPECT_FALSE(static_cast<bool>(os));
  EXPECT_EQ(os.rdstate(), ios::eofbit | ios::failbit);
}

TEST(Ios, UserWords) {
  int a = ios::xalloc();
  int b = ios::xalloc();
  // Only the distance between the two indices is tested, since their values depend on how often
  // xalloc() ran before in the process.
  EXPECT_EQ(b, a + 1);

  ostringstream s1, s2;
  EXPECT_EQ(s1.iword(b), 0u);
  s1.iword(a) = 0xdeadbeef;
  s1.iword(b + 5) = 7;  // grows the array, keeping the old words
  EXPECT_EQ(s1.iword(a), 0xdeadbeefu);
  EXPECT_EQ(s1.iword(b + 4), 0u);
  EXPECT_EQ(s1.iword(b + 5), 7u);
  // pword and iword return the same storage, so one index can hold either kind of value but not
  // both at once.
  EXPECT_EQ(&s1.pword(a), &s1.iword(a));
  EXPECT_EQ(s2.iword(a), 0u) << "words belong to one stream";
}

}  // namespace
