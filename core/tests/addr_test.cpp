/*
 * Checks the MAC, IPv4, IPv6 and IPv6 prefix types by parsing text, printing the result and
 * comparing it with written expectations. Most tests walk a table of cases and attach the input
 * text to each failure, so one bad row can be found at once. Reference addresses come from the
 * system's inet_pton and inet_ntop, not from the parser and printer being tested, so an error that
 * parsing and printing share still shows. The tests keep their values local and can run in any
 * order.
 */
#include "core/addr.h"

#include "core/sstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

namespace {

// Copies by pointer and size, so a stray NUL inside the printed text would make a comparison fail
// instead of ending the string early.
std::string text(const string& s) { return std::string(s.data(), s.size()); }

// Gives the address in network byte order, the order IPAddr::addr is compared in. inet_pton takes
// only the full four-part form, so short forms such as "10.1" can't be passed here.
unsigned ip4(const char* dotted) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// inet_pton writes the 16 bytes straight into b, which keeps this independent of IPAddr6::fromStr.
// A literal it refuses is reported as a failure of the calling test.
IPAddr6 ip6(const char* t) {
  IPAddr6 a;
  EXPECT_EQ(inet_pton(AF_INET6, t, a.b), 1) << t;
  return a;
}

// INET6_ADDRSTRLEN counts the terminating NUL, so the longest text fits the buffer.
std::string ntop(const IPAddr6& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a.b, buf, sizeof buf);
}

// Bit i of a 16-byte address, most significant first.
bool bit(const IPAddr6& a, unsigned i) { return a.b[i / 8] & (0x80 >> (i % 8)); }

// ---- MacAddr ----

TEST(MacAddrTest, ParsesAcceptedForms) {
  // The number of groups decides how wide each one is. "11-22" has two groups, so each is padded
  // to three bytes and gives 00:00:11 and 00:00:22. In "abc:1:2:3:4" the first group supplies the
  // bytes AB and 0C, and the other four supply one each. Output has two upper-case digits per byte
  // and colons, whatever the input used.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"00-11-22-33-44-55", "00:11:22:33:44:55"},
      {"0:1:2:3:4:5", "00:01:02:03:04:05"},
      {"0011.2233.4455", "00:11:22:33:44:55"},
      {"001122.334455", "00:11:22:33:44:55"},
      {"00.11.22.33.44.55", "00:11:22:33:44:55"},
      {"001122334455", "00:11:22:33:44:55"},
      {"0011:2233:4455", "00:11:22:33:44:55"},
      {"11-22", "00:00:11:00:00:22"},
      {"aa:BB:cC:dd:EE:ff", "AA:BB:CC:DD:EE:FF"},
      {"1:2233:4455", "00:01:22:33:44:55"},      // three groups pad to two bytes
      {"abc:1:2:3:4", "AB:0C:01:02:03:04"},      // an odd last digit is a byte of its own
      {"1-2-3-4-5-6", "01:02:03:04:05:06"},
      {"ff.ff.ff.ff.ff.ff", "FF:FF:FF:FF:FF:FF"},
      {"1122:33:44:55:66", "11:22:33:44:55:66"},  // a colon group may fill what remains
  };
  for (const Case& c : cases) {
    MacAddr m{};
    ASSERT_TRUE(m.fromStr(c.in, strlen(c.in))) << c.in;
    EXPECT_EQ(text(m.str()), c.out) << c.in;
  }
}

TEST(MacAddrTest, RefusesMalformedAndLeavesValueUnchanged) {
  const char* bad[] = {
      "",
      "00:11-22:33:44:55",     // mixed separators
      "00:11.22:33:44:55",
      "00::11:22:33:44",       // separator after separator
      ":00:11:22:33:44:55",    // separator first
      "00:11:22:33:44:55:",    // separator last
      "00:11:22:33:44",        // five bytes
      "0011.2233",             // dotted groups are not padded
      "00112233445566",        // seven bytes
      "00:11:22:33:44:55:66",  // seven groups
      "0:0:0:0:0:0:0",
      "00:11:22:33:44:5g",     // not hexadecimal
      "00 11 22 33 44 55",
      "00:11:22:33:44:55 ",
      "0011.2233.44556",       // a dotted group larger than the group size
      "1122.33.44.55.66",      // dotted groups hold one byte when there are five
      "001122334455:1",        // no byte left for the second group
      "0x0011:2233:4455",
  };
  for (const char* t : bad) {
    MacAddr m;
    // The constant is written with thirteen digits, the first a zero, so the bytes are 10 20 30 40
    // 50 60. All six differ and none is zero, so a parser that stored some bytes before it met the
    // error would change v64().
    m.assign(0x0102030405060LL);
    EXPECT_FALSE(m.fromStr(t, strlen(t))) << '"' << t << '"';
    EXPECT_EQ(m.v64(), 0x0102030405060ULL) << t;
  }
}

TEST(MacAddrTest, TextEndsAtLengthOrNul) {
  MacAddr m{};
  const char withTail[] = "00:11:22:33:44:55:66";
  // Seventeen characters cover exactly the first six groups. The whole text has seven groups and
  // would be refused.
  EXPECT_TRUE(m.fromStr(withTail, 17));
  EXPECT_EQ(text(m.str()), "00:11:22:33:44:55");
  const char withNul[] = "00:11:22:33:44:55\0:66";
  // Subtracting one drops only the literal's own terminator. The parser is handed 21 bytes and has
  // to stop at the NUL after the sixth group.
  EXPECT_TRUE(m.fromStr(withNul, sizeof withNul - 1));
  EXPECT_FALSE(m.fromStr(withTail, 15));  // "00:11:22:33:44:" ends in a separator
}

TEST(MacAddrTest, NumbersOrderAndFlags) {
  MacAddr m;
  m.assign(0x001a2b3c4d5eLL);
  EXPECT_EQ(text(m.str()), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(m.v64(), 0x001a2b3c4d5eULL);
  m.assign(static_cast<long long>(0xffff123456789abcULL));  // only the low 48 bits count
  EXPECT_EQ(m.v64(), 0x123456789abcULL);

  // The first bytes are 0x0a and 0xa0. The second would be negative as a signed char, so this
  // order holds only when bytes are compared as unsigned. The results must be exactly -1, 0 and 1,
  // not just the right sign.
  MacAddr lo, hi;
  lo.assign(0x0a0000000000LL);
  hi.assign(0xa00000000000LL);
  EXPECT_EQ(lo.compare(hi), -1);
  EXPECT_EQ(hi.compare(lo), 1);
  EXPECT_EQ(lo.compare(lo), 0);
  // Now the two differ only in the last byte, so the comparison has to reach it.
  hi.assign(0x0a0000000001LL);
  EXPECT_EQ(lo.compare(hi), -1);

  MacAddr zero{};
  EXPECT_TRUE(zero.empty());
  EXPECT_FALSE(zero.isBrcast());
  EXPECT_TRUE(macBrcast.isBrcast());
  EXPECT_FALSE(macBrcast.empty());
  EXPECT_EQ(text(macBrcast.str()), "FF:FF:FF:FF:FF:FF");
  // One bit short of the broadcast address, which shows that the last byte is looked at too.
  m.assign(0xfffffffffffeLL);
  EXPECT_FALSE(m.isBrcast());
}

// ---- IPAddr ----

TEST(IPAddrTest, ParsesDottedForms) {
  // The last number always fills the last byte, and the bytes left out before it are zero:
  // "192.168.1" becomes 192.168.0.1.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1", "10.0.0.1"},
      {"192.168.1", "192.168.0.1"},
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.200.9", "10.0.200.9"},
  };
  for (const Case& c : cases) {
    IPAddr a{};
    ASSERT_TRUE(a.fromStr(c.in, strlen(c.in))) << c.in;
    EXPECT_EQ(text(a.str()), c.out);
    // The text check alone would pass if parsing and printing both swapped the bytes. Comparing
    // with inet_pton fixes the stored order.
    EXPECT_EQ(a.addr, ip4(c.out)) << "network byte order";
  }
}

TEST(IPAddrTest, RefusesBadTextAndLeavesValueUnchanged) {
  const char* bad[] = {"",        "7",         "01.2.3.4", "1.02.3.4", "1.2.3.00", "256.1.1.1",
                       "1.2.3.4.5", "1.2.3.",  ".1.2.3",   "1..2.3",   "1.2.3.1000", "1.2.3.-4",
                       "1.2.3.4 ", " 1.2.3.4", "1.2.3.a",  "0x1.2.3.4", "1.2.3.4/8"};
  for (const char* t : bad) {
    // Four different nonzero bytes, so a partly stored result would be noticed.
    IPAddr a{0x12345678};
    EXPECT_FALSE(a.fromStr(t, strlen(t))) << '"' << t << '"';
    EXPECT_EQ(a.addr, 0x12345678u) << t;
  }
  IPAddr a{};
  EXPECT_TRUE(a.fromStr("1.2.3.4xyz", 7));  // "1.2.3.4" by length
  // The ten bytes are seven of address, the NUL and ".5". Reading past the NUL would find a fifth
  // part and fail.
  EXPECT_TRUE(a.fromStr("1.2.3.4\0.5", 10));
  EXPECT_EQ(text(a.str()), "1.2.3.4");
}

TEST(IPAddrTest, ArithmeticAndOrderUseHostOrder) {
  IPAddr a{ip4("10.0.0.255")};
  a += 1;
  EXPECT_EQ(text(a.str()), "10.0.1.0");
  a += -2;
  EXPECT_EQ(text(a.str()), "10.0.0.254");
  // The addition wraps modulo 2^32 and doesn't stop at the highest address.
  IPAddr top{ip4("255.255.255.255")};
  top += 1;
  EXPECT_EQ(text(top.str()), "0.0.0.0");

  // 1.0.0.2 is above 2.0.0.1 in network byte order read as a number, below it
  // as an address.
  IPAddr x{ip4("1.0.0.2")}, y{ip4("2.0.0.1")};
  EXPECT_TRUE(x < y);
  EXPECT_FALSE(y < x);
  // The order must be strict, as sorted containers need: no address is below itself.
  EXPECT_FALSE(x < x);
}

// ---- IPAddr6 text ----

TEST(IPAddr6Test, PrintsCanonicalText) {
  // The longest run of two or more zero groups turns into "::", and the first run wins a tie, as
  // in 1:0:0:2:0:0:3:4. A single zero group stays "0". The last two groups are printed dotted for
  // mapped addresses, and also when the first six groups are zero and the seventh is not, so
  // ::102:304 is dotted while ::1 is not.
  struct Case {
    const char* in;
    const char* out;
    // Null marks an address that isn't mapped: str(true) must then equal str(false), and isIPv4()
    // must be false.
    const char* outV4;  // str(true)
  } cases[] = {
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", nullptr},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", nullptr},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", nullptr},
      {"::1", "::1", nullptr},
      {"::", "::", nullptr},
      {"1::", "1::", nullptr},
      {"::102:304", "::1.2.3.4", nullptr},
      {"::ffff:0:0", "::ffff:0.0.0.0", "0.0.0.0"},
      {"::fffe:1.2.3.4", "::fffe:102:304", nullptr},  // five zero groups but not mapped
      {"0:0:0:0:0:1:0:0", "::1:0:0", nullptr},
      {"0:0:0:0:0:0:1:0", "::0.1.0.0", nullptr},
      {"FE80::ABCD", "fe80::abcd", nullptr},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", nullptr},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", nullptr},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::", nullptr},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6", nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr},
  };
  for (const Case& c : cases) {
    IPAddr6 a{};
    ASSERT_TRUE(a.fromStr(c.in, strlen(c.in))) << c.in;
    EXPECT_EQ(text(a.str(false)), c.out) << c.in;
    // Also holds the table itself to what the system prints.
    EXPECT_EQ(text(a.str(false)), ntop(a)) << c.in;
    EXPECT_EQ(text(a.str(true)), c.outV4 ? c.outV4 : c.out) << c.in;
    EXPECT_EQ(a.isIPv4(), c.outV4 != nullptr) << c.in;
  }
}

// Random values, with zero groups and the mapped prefix made common, printed
// against inet_ntop and parsed back.
TEST(IPAddr6Test, TextMatchesInetNtopAndRoundTrips) {
  // The fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int n = 0; n < 200000; ++n) {
    IPAddr6 a;
    for (int g = 0; g < 8; ++g) {
      unsigned r = rng();
      // Bit 0 makes about half the groups zero, and bit 2 chooses between values up to 0xf and up
      // to 0xffff. The value is taken from bit 8 upwards, so it doesn't depend on the bits that
      // made the choice.
      unsigned v = (r & 1) ? 0 : (r >> 8) & ((r & 4) ? 0xf : 0xffff);
      // The high byte goes first, as in network order: 0x1f2 is stored as 01 f2.
      a.b[2 * g] = static_cast<unsigned char>(v >> 8);
      a.b[2 * g + 1] = static_cast<unsigned char>(v);
    }
    // About one address in eight has its first ten bytes cleared and the next two set to ff ff or
    // 00 00. The last four bytes keep their random groups.
    if (rng() % 8 == 0)  // the mapped and compatible forms
      memset(a.b, 0, 10), a.b[10] = a.b[11] = (rng() & 1) ? 0xff : 0;
    std::string t = text(a.str(false));
    ASSERT_EQ(t, ntop(a));
    IPAddr6 back;
    // A nonzero fill exposes bytes that fromStr fails to write, for example the zero groups that
    // "::" stands for.
    memset(back.b, 0xaa, 16);
    ASSERT_TRUE(back.fromStr(t.c_str(), t.size())) << t;
    ASSERT_TRUE(back == a) << t;
    std::string t4 = text(a.str(true));
    // A mapped address prints here as plain dotted IPv4, which IPAddr6 refuses to parse; other
    // addresses print as before and parse. Success must therefore be the opposite of isIPv4().
    ASSERT_TRUE(back.fromStr(t4.c_str(), t4.size()) == !a.isIPv4()) << t4;
  }
}

TEST(IPAddr6Test, ParsesTextForms) {
  struct Case {
    const char* in;
    const char* same;  // the address in a form inet_pton reads
  } cases[] = {
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304"},
      {"1::1.2.3.4", "1::102:304"},
      {"::1.2", "::100:2"},  // the tail takes the short IPv4 forms
      {"::1.2.3", "::102:3"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1::8", "1::8"},
      {"aBcD::EfAb", "abcd::efab"},
      {"00001::000ff", "1::ff"},  // extra leading zeros when the value fits
      {"0000000000::", "::"},
  };
  for (const Case& c : cases) {
    IPAddr6 a;
    ASSERT_TRUE(a.fromStr(c.in, strlen(c.in))) << c.in;
    EXPECT_TRUE(a == ip6(c.same)) << c.in << " read as " << ntop(a);
  }
}

TEST(IPAddr6Test, RefusesMalformedText) {
  // "::" must stand for at least one group, so it can't be combined with eight written ones. A
  // group is limited by its value, not its digits: 10000 needs 17 bits and is refused, while 00001
  // passes in the test above.
  const char* bad[] = {
      "",
      "1.2.3.4",                  // plain IPv4
      "1:2:3:4:5:6:1.2.3.4",      // dotted tail without "::"
      "1:2:3:4:5:6::1.2.3.4",     // no group left for "::"
      "1:2:3:4:5:6:7::1.2.3.4",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7",
      "1::2::3",
      ":::",
      "1:::2",
      ":1::2",
      "1::2:",
      ":",
      "1:2:3:4:5:6:7:",
      "fe80::1%eth0",
      "[::1]",
      " ::1",
      "::1 ",
      "::10000",
      "::1:fffff",
      "::g",
      "::1.2.3.4.5",
      "::1.2.3.256",
      "::01.2.3.4",
      "::1.2.3.4:5",
      "::ffff:1.2.3.",
      "::1a.2.3.4",
      "::1.2.3.4/64",
  };
  for (const char* t : bad) {
    IPAddr6 a;
    // Only the result is checked; unlike the MAC and IPv4 tests, this one asks nothing about the
    // value after a refusal.
    EXPECT_FALSE(a.fromStr(t, strlen(t))) << '"' << t << '"';
  }
  IPAddr6 a;
  // The length stops before the zone name, which would otherwise make the text invalid.
  EXPECT_TRUE(a.fromStr("::1%eth0", 3));
  EXPECT_TRUE(a.fromStr("::1\0:2", 6));
  EXPECT_TRUE(a == ip6("::1"));
}

// ---- IPAddr6 IPv4 and socket addresses ----

TEST(IPAddr6Test, MappedIPv4) {
  IPAddr6 a;
  // Takes the address in network byte order, as ip4() returns it.
  a.setIPv4(ip4("10.0.0.1"));
  EXPECT_TRUE(a == ip6("::ffff:10.0.0.1"));
  EXPECT_TRUE(a.isIPv4());
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(text(a.str(true)), "10.0.0.1");

  a.setIPv4(0);
  EXPECT_TRUE(a.isIPv4());
  EXPECT_TRUE(a.empty());

  // Being mapped needs ten zero bytes and then ff ff. The last row has ffff in the right group but
  // a 1 in the group before it, so it doesn't count.
  struct Case {
    const char* addr;
    bool v4, empty;
  } cases[] = {
      {"::", false, true},           {"::ffff:0:0", true, true},  {"::1", false, false},
      {"::0.0.0.1", false, false},   {"::fffe:0:0", false, false}, {"1::ffff:0:0", false, false},
      {"::ffff:ffff:ffff", true, false}, {"0:0:0:0:1:ffff::", false, false},
  };
  for (const Case& c : cases) {
    IPAddr6 x = ip6(c.addr);
    EXPECT_EQ(x.isIPv4(), c.v4) << c.addr;
    EXPECT_EQ(x.empty(), c.empty) << c.addr;
  }
}

TEST(IPAddr6Test, FromAndToSocketAddresses) {
  // sockaddr_storage is large and aligned enough for each family, so the same bytes can be filled
  // as sockaddr_in and then as sockaddr_in6.
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = ip4("192.0.2.7");
  // An unrelated starting value means the assignment has to write the mapped prefix as well as the
  // IPv4 bytes.
  IPAddr6 a = ip6("2001:db8::1");
  a = *reinterpret_cast<const sockaddr*>(&ss);
  EXPECT_TRUE(a == ip6("::ffff:192.0.2.7"));

  memset(&ss, 0, sizeof ss);
  sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  memcpy(&sin6->sin6_addr, ip6("2001:db8::9").b, 16);
  a = *reinterpret_cast<const sockaddr*>(&ss);
  EXPECT_TRUE(a == ip6("2001:db8::9"));

  ss.ss_family = AF_UNIX;
  a = *reinterpret_cast<const sockaddr*>(&ss);
  EXPECT_TRUE(a == ip6("2001:db8::9")) << "other families leave the value";

  // A mapped address fills a zeroed sockaddr_in and nothing past it.
  unsigned char raw[sizeof(sockaddr_in6)];
  // Bytes that initSockaddr leaves alone keep the value 0xee, so both missing zeroing and writing
  // too far can be seen.
  memset(raw, 0xee, sizeof raw);
  IPAddr6 v4 = ip6("::ffff:192.0.2.7");
  // The port is passed in network order and stored as it is.
  v4.initSockaddr(reinterpret_cast<sockaddr_in6*>(raw), htons(8080));
  sockaddr_in want4;
  // The expected structure is cleared first because memcmp also compares the padding in sin_zero.
  memset(&want4, 0, sizeof want4);
  want4.sin_family = AF_INET;
  want4.sin_port = htons(8080);
  want4.sin_addr.s_addr = ip4("192.0.2.7");
  EXPECT_EQ(memcmp(raw, &want4, sizeof want4), 0);
  EXPECT_EQ(raw[sizeof(sockaddr_in)], 0xee);

  memset(raw, 0xee, sizeof raw);
  IPAddr6 v6 = ip6("fe80::1");
  v6.initSockaddr(reinterpret_cast<sockaddr_in6*>(raw), htons(53));
  sockaddr_in6 want6;
  // Clearing also sets the expected flow information and scope id to zero.
  memset(&want6, 0, sizeof want6);
  want6.sin6_family = AF_INET6;
  want6.sin6_port = htons(53);
  memcpy(&want6.sin6_addr, v6.b, 16);
  EXPECT_EQ(memcmp(raw, &want6, sizeof want6), 0);
}

TEST(IPAddr6Test, StreamsAsPaddedText) {
  ostringstream os;
  // A width applies to one item only. "::1" gets five spaces in front to fill eight columns, while
  // "1::2" is longer than its width of 2 and is printed whole.
  os << ip6("::ffff:10.0.0.1") << '|' << setw(8) << ip6("::1") << '|' << setw(2) << ip6("1::2") << '|';
  // Left adjustment moves the fill behind the text, so "::" in six columns is followed by four
  // dots.
  os.setf(ios::left, ios::adjustfield);
  os << setfill('.') << setw(6) << ip6("::") << '|';
  EXPECT_EQ(text(os.str()), "::ffff:10.0.0.1|     ::1|1::2|::....|");
}

// ---- masks ----

TEST(IPAddr6Test, MaskAndGetMaskForEveryLength) {
  const IPAddr6 ones = ip6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  // Mixed bits show that mask(n) keeps the leading bits as they are and doesn't set them.
  const IPAddr6 pattern = ip6("a5c3:1234:fedc:ba98:7654:3210:f0f0:0f0f");
  // Running past 128 checks that longer lengths act like 128.
  for (unsigned n = 0; n <= 130; ++n) {
    IPAddr6 m = IPAddr6::getMask(n);
    IPAddr6 p = pattern;
    p.mask(n);
    for (unsigned i = 0; i < 128; ++i) {
      ASSERT_EQ(bit(m, i), i < n) << "getMask(" << n << ") bit " << i;
      ASSERT_EQ(bit(p, i), i < n && bit(pattern, i)) << "mask(" << n << ") bit " << i;
    }
    IPAddr6 o = ones;
    o.mask(n);
    // Masking all ones must give the mask itself, which ties mask() to getMask().
    ASSERT_TRUE(o == m) << n;
  }
  IPAddr6 p = pattern;
  // Unclamped, this length would point at byte 125 of a 16-byte address.
  p.mask(1000);
  EXPECT_TRUE(p == pattern);
}

// ---- IPPrefix6 ----

TEST(IPPrefix6Test, ParsesAndPrints) {
  // Without a slash the length is 128, or 0 when the address is empty. A mapped prefix of at least
  // 96 bits prints in IPv4 form with 96 taken off, so 104 becomes /8. At 95 the mask clears the
  // lowest bit of the ffff group, which leaves fffe, and the address is no longer mapped.
  struct Case {
    const char* in;
    unsigned length;
    const char* out;    // str(false)
    const char* outV4;  // str(true)
  } cases[] = {
      {"::ffff:10.0.0.0/104", 104, "::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:10.1.2.3/104", 104, "::ffff:10.0.0.0/104", "10.0.0.0/8"},  // printed masked
      {"2001:db8::1", 128, "2001:db8::1", "2001:db8::1"},
      {"::ffff:1.2.3.4", 128, "::ffff:1.2.3.4", "1.2.3.4"},
      {"::", 0, "::/0", "::/0"},
      {"::/128", 128, "::/128", "::/128"},
      {"::ffff:0.0.0.0", 0, "::/0", "::/0"},
      {"::ffff:0.0.0.0/96", 96, "::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::ffff:0.0.0.0/128", 128, "::ffff:0.0.0.0/128", "0.0.0.0/32"},
      {"2001:db8::/32", 32, "2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:ffff::1/33", 33, "2001:db8:8000::/33", "2001:db8:8000::/33"},
      {"::ffff:10.0.0.1/64", 64, "::/64", "::/64"},  // too short to stay mapped
      {"::ffff:10.0.0.1/95", 95, "::fffe:0:0/95", "::fffe:0:0/95"},
      {"fe80::1/0", 0, "::/0", "::/0"},
      {"1::1/064", 64, "1::/64", "1::/64"},
  };
  for (const Case& c : cases) {
    IPPrefix6 p;
    ASSERT_TRUE(p.fromStr(string(c.in))) << c.in;
    EXPECT_EQ(p.length, c.length) << c.in;
    EXPECT_EQ(text(p.str(false)), c.out) << c.in;
    EXPECT_EQ(text(p.str(true)), c.outV4) << c.in;
  }
  // Host bits stay as written.
  IPPrefix6 p;
  ASSERT_TRUE(p.fromStr(string("::ffff:10.1.2.3/104")));
  EXPECT_TRUE(p.addr == ip6("::ffff:10.1.2.3"));
}

TEST(IPPrefix6Test, RefusesBadText) {
  // 4294967360 is 2^32 + 64 and would pass as 64 if the number wrapped at 32 bits. A sign is
  // refused even in front of zero.
  const char* bad[] = {"x/-1",      "::/",   "::/129", "::/64x",  "::/-0",    "/64",   "1.2.3.4/8",
                       "::/4294967360", "::1//64", "::/6/4", "fe80::1%eth0/64", "::/0x10", ""};
  for (const char* t : bad) {
    IPPrefix6 p;
    EXPECT_FALSE(p.fromStr(string(t))) << '"' << t << '"';
  }
}

TEST(IPPrefix6Test, IPv4Masks) {
  struct Case {
    const char* mask;
    unsigned length;
    const char* back;
  } cases[] = {
      {"255.255.255.0", 120, "255.255.255.0"}, {"255.0.255.0", 104, "255.0.0.0"},
      {"0.0.0.0", 96, "0.0.0.0"},              {"255.255.255.255", 128, "255.255.255.255"},
      {"128.0.0.0", 97, "128.0.0.0"},          {"255.255.254.0", 119, "255.255.254.0"},
      {"127.255.255.255", 96, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    IPPrefix6 p{};
    p.setIPv4Mask(ip4(c.mask));
    EXPECT_EQ(p.length, c.length) << c.mask;
    EXPECT_EQ(p.getIPv4Mask(), ip4(c.back)) << c.mask;
  }
  // Up to 96 bits no part of the IPv4 address is covered, so the mask is zero and the subtraction
  // of 96 must not wrap.
  for (unsigned len = 0; len <= 96; ++len) {
    IPPrefix6 p{};
    p.length = len;
    EXPECT_EQ(p.getIPv4Mask(), 0u) << len;
  }
  for (unsigned bits = 0; bits <= 32; ++bits) {
    // Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined. For 20
    // bits the result is 0xfffff000.
    unsigned host = bits ? ~0u << (32 - bits) : 0;
    IPPrefix6 p{};
    p.setIPv4Mask(htonl(host));
    EXPECT_EQ(p.length, 96 + bits);
    EXPECT_EQ(p.getIPv4Mask(), htonl(host));
  }
}

TEST(IPPrefix6Test, Contains) {
  IPPrefix6 net;
  ASSERT_TRUE(net.fromStr(string("::ffff:10.0.0.0/104")));
  struct Case {
    const char* addr;
    bool in;
  } cases[] = {
      {"::ffff:10.0.0.0", true},   {"::ffff:10.255.255.255", true}, {"::ffff:11.0.0.0", false},
      {"::ffff:9.255.255.255", false}, {"::a00:1", false},         {"10::", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(net.has(ip6(c.addr)), c.in) << c.addr;

  // Bit 32 is the top bit of the third group: ffff has it set as 8000 does, 7fff doesn't.
  IPPrefix6 odd;
  ASSERT_TRUE(odd.fromStr(string("2001:db8:8000::/33")));
  EXPECT_TRUE(odd.has(ip6("2001:db8:ffff::1")));
  EXPECT_FALSE(odd.has(ip6("2001:db8:7fff::1")));

  // A zero length compares no bits, so any address is inside.
  IPPrefix6 all;
  ASSERT_TRUE(all.fromStr(string("::/0")));
  EXPECT_TRUE(all.has(ip6("ffff::1")));

  struct PrefixCase {
    const char* other;
    bool in;
  } prefixes[] = {
      {"::ffff:10.1.0.0/112", true},  {"::ffff:10.0.0.0/104", true}, {"::ffff:10.0.0.0/100", false},
      {"::ffff:10.1.2.3", true},      {"::ffff:12.0.0.0/112", false},
  };
  for (const PrefixCase& c : prefixes) {
    IPPrefix6 o;
    ASSERT_TRUE(o.fromStr(string(c.other))) << c.other;
    EXPECT_EQ(net.has(o), c.in) << c.other;
  }
}

}  // namespace
