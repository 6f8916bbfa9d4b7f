// Golden text of the dump markers and the printable wrappers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/sstream.h"
#include "util/rog_stream.h"
#include "util/stream_util.h"

namespace {

// Renders any streamable value and converts the library's string to std::string, passing the size
// so that a zero byte inside would not cut the text.
template <class T>
std::string text(const T& v) {
  ostringstream os;
  os << v;
  string s = os.str();
  return std::string(s.c_str(), s.size());
}

std::string str(const string& s) { return std::string(s.c_str(), s.size()); }

TEST(StreamUtil, Wrappers) {
  const unsigned char bytes[] = {0x00, 0x0A, 0xFF};
  // Family 99 has no name and falls back to its number. An errno of 0 prints nothing, while others
  // bring their own ": " so they can follow a message directly. The flag bits 0x1, 0x4 and 0x20
  // give IN, OUT and NVAL, joined by "+".
  struct { std::string got, want; } cases[] = {
      {text(LoAF{2}), "AF_INET"},
      {text(LoAF{10}), "AF_INET6"},
      {text(LoAF{17}), "AF_PACKET"},
      {text(LoAF{99}), "99"},
      {text(LoErrno{0}), ""},
      {text(LoErrno{ENOENT}), std::string(": ") + strerror(ENOENT)},
      {text(LoRaw{bytes, 3}), "000AFF"},
      {text(LoFDFlags{0x1 | 0x4 | 0x20}), "IN+OUT+NVAL"},
      {text(LoFDFlags{0}), ""},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);

  ostringstream os;
  hexDump(os, bytes, 3);
  // Unlike LoRaw, hexDump writes a space after each byte, the last one included.
  EXPECT_EQ(str(os.str()), "00 0A FF ");
}

TEST(StreamUtil, HexRowsAndBits) {
  // Seventeen bytes are one more than a row holds, so the last one, 0x10, has to start a second
  // row.
  unsigned char b[17];
  for (unsigned i = 0; i < 17; i++) b[i] = (unsigned char)i;
  EXPECT_EQ(text(LoHex{b, 17}),
            "(17 bytes)\n    00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n    10");
  const unsigned char a0 = 0xA0;
  // Bits are taken from the most significant end: 0xA0 is 10100000, so its first three are 101,
  // and "/3" gives the length.
  EXPECT_EQ(text(LoBit{&a0, 3}), "\n    101/3");

  // Rows carry over from piece to piece; no byte-count header.
  iovec iov[2] = {{b, 10}, {b + 10, 7}};
  // The first row takes all 10 bytes of the first piece and 6 of the second, leaving one byte for
  // the next row.
  EXPECT_EQ(text(LoIovec{iov, 2}),
            "\n    00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n    10");

  // Flat: the row breaks write nothing.
  ostringstream os;
  os << beginflat << LoHex{b, 17} << endflat;
  EXPECT_EQ(str(os.str()), "(17 bytes)00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F10");
}

TEST(StreamUtil, BitsetWordsAsHexRows) {
  // The dump follows the bytes in memory, so on a little-endian machine 0x04030201 appears as 01
  // 02 03 04.
  const unsigned words[2] = {0x04030201u, 0x08070605u};
  ostringstream os;
  tostrBitsetImpl(os, range<const unsigned*>{words, words + 2});
  EXPECT_EQ(str(os.str()), "(8 bytes)\n    01 02 03 04 05 06 07 08");
}

TEST(StreamUtil, RogStreamOwnsItsLogStream) {
  static const unsigned topics[] = {45, 0};
  qovix_log::RogStream r(topics);
  EXPECT_EQ(r.word(), 0u);
  // Without a logging service the line goes nowhere, and nothing breaks.
  r.stream() << "a line" << endl;
}

TEST(StreamUtil, DumpMarkers) {
  ostringstream os;
  os << beginmsg << beginitem << "a" << beginvalue << "1" << endvalue << enditem
     << beginitem << "m" << beginvalue << beginmsg << beginitem << "b" << beginvalue << "2"
     << endvalue << enditem << endmsg << endvalue << enditem << endmsg;
  // The nested message indents by 8 spaces instead of 4, and the two endmsg markers together leave
  // a single line end.
  EXPECT_EQ(str(os.str()), "\n    a=1\n    m=\n        b=2\n");

  ostringstream m;  // beginvalue inside a message alone writes nothing
  m << beginmsg << beginvalue << "v" << endvalue << endmsg;
  EXPECT_EQ(str(m.str()), "v\n");

  ostringstream f;
  f << beginflat << beginitem << "k" << beginvalue << "v" << endvalue << enditem << endflat;
  // In flat mode the line break, the indentation and the "=" all disappear.
  EXPECT_EQ(str(f.str()), "kv");

  // Sixteen levels wrap to depth 0; indentation stops at 60 spaces.
  ostringstream d;
  for (int i = 0; i < 15; i++) d << beginitem;
  // Each item writes a line end and 4 spaces per level: 15 + 4 * 120 = 495 characters. Level 15
  // needs exactly 60 spaces, so the last term, what the limit would cut, is 0.
  EXPECT_EQ(str(d.str()).size(), 15u + 4 * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15) -
                                     (4 * 15 - 60));
}

TEST(StreamUtil, TextHelpers) {
  // A unit is changed only from 10240 of the smaller one, and division rounds down: 10485759 is
  // one byte short of 10240KB and prints as 10239KB.
  EXPECT_EQ(str(prettyPrint(10239)), "10239");
  EXPECT_EQ(str(prettyPrint(10240)), "10KB");
  EXPECT_EQ(str(prettyPrint(10485759)), "10239KB");
  EXPECT_EQ(str(prettyPrint(10485760)), "10MB");
  EXPECT_EQ(strlen(space(5000)), 1023u);
  EXPECT_EQ(strlen(space(5)), 5u);
  std::string t = str(tostrtime());
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[2], ':');
  // atoi stops at the colon, so this reads the first two digits and the next check the last two.
  EXPECT_LT(atoi(t.c_str()), 60);
  EXPECT_LT(atoi(t.c_str() + 3), 60);

  ostringstream os;
  EXPECT_EQ(osSetDebug(os, 0x30, 0xFF), 0u);
  // Only the bits in the mask change, and the previous value is returned: 0x30 keeps its high
  // bits, takes 5 in the low four and becomes 0x35.
  EXPECT_EQ(osSetDebug(os, 0x5, 0xF), 0x30u);
  EXPECT_EQ(osGetDebug(os), 0x35u);
}

TEST(StreamUtil, LoadTest) {
  const char* fallback = "builtin";
  unsetenv("TESTFILE");
  // loadTest uses descriptor 1015 if it is open, so it must be free here for the fallback checks
  // to mean anything.
  ASSERT_LT(fcntl(1015, F_GETFD), 0);
  EXPECT_EQ(loadTest(fallback), fallback);
  setenv("TESTFILE", "/nonexistent/input", 1);
  EXPECT_EQ(loadTest(fallback), fallback);

  char path[] = "/tmp/qutil_loadtest_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "from file", 9), 9);
  close(fd);
  setenv("TESTFILE", path, 1);
  const char* m = loadTest(fallback);
  ASSERT_NE(m, fallback);
  EXPECT_EQ(std::string(m, 9), "from file");
  // Descriptor 1015 stays open: later calls ignore the environment.
  unlink(path);
  setenv("TESTFILE", "/nonexistent/input", 1);
  // The file is unlinked and the variable names a missing one, so the text can only come through
  // the open descriptor.
  const char* again = loadTest(fallback);
  ASSERT_NE(again, fallback);
  EXPECT_EQ(std::string(again, 9), "from file");
  // Left open, it would make the check at the start fail when the test is repeated in the same
  // process.
  close(1015);
  unsetenv("TESTFILE");
}

}  // namespace

#include "util/type_names.h"

namespace {

TEST(TypeNames, RegisteredAndUnknown) {
  typecookie_t c = static_cast<typecookie_t>(0xFEDC000000000012ull);
  ostringstream os;
  // The plain 42 after the cookie shows that the stream is back in decimal; in hexadecimal it
  // would print as 2a.
  os << static_cast<typecookie_t>(0x2Aull) << " " << 42;
  EXPECT_EQ(str(os.str()), "TC_2a 42");
  registerName(c, "first");
  registerName(c, "later");
  ostringstream named;
  named << c;
  EXPECT_EQ(str(named.str()), "later");
}

}  // namespace
