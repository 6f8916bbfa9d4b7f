// Prfx: the message form both ways, containment, and the version number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include "platform/qmsg/osversion.h"
#include "platform/qmsg/prfx.h"

namespace {

Prfx v4(const char* a, unsigned len, unsigned vrf = 0) { return Prfx::ip4(inet_addr(a), len, vrf); }

// The result of inet_pton is not looked at, so callers pass valid IPv6 text.
Prfx v6(const char* a, unsigned len, unsigned iface = 0) {
  IPAddr6 x;
  inet_pton(AF_INET6, a, x.b);
  return Prfx::ip6(x, len, 0, iface);
}

TEST(Prfx, MessageFormRoundTripsAndIsNormalised) {
  struct Case {
    const char* what;
    zl::message in;
    const char* str;
  };
  // Ids in these messages: 1 is the family (1 for IPv4, 2 for IPv6), 2 the length, 3 the IPv4
  // address, 4 the IPv6 address, 5 the VRF and 6 the interface. A missing length means the whole
  // address, 32 or 128 bits.
  zl::message full4, short4, noAfi6, tooLong, none, wrongAfi;
  full4.set(zl::u32_id(1), 1u);
  full4.set(zl::be32_id(3), inet_addr("10.1.2.3"));
  full4.set(zl::u32_id(2), 8u);
  full4.set(zl::u32_id(5), 7u);
  short4.set(zl::be32_id(3), inet_addr("192.168.1.9"));
  IPAddr6 a6;
  inet_pton(AF_INET6, "fe80::1:2", a6.b);
  noAfi6.set(zl::addr6_id(4), a6);
  noAfi6.set(zl::u32_id(6), 3u);
  tooLong = short4;
  // 40 is more than the 32 bits of an IPv4 address and is cut to 32, not refused.
  tooLong.set(zl::u32_id(2), 40u);
  wrongAfi.set(zl::u32_id(1), 2u);  // IPv6 named, only an IPv4 address given
  wrongAfi.set(zl::be32_id(3), inet_addr("10.0.0.1"));
  Case cases[] = {
      {"IPv4 with host bits and a VRF", full4, "10.0.0.0/8 vrf 7"},
      {"IPv4 address alone", short4, "192.168.1.9/32"},
      {"IPv6 without a family", noAfi6, "fe80::1:2/128%3"},
      {"length beyond the address", tooLong, "192.168.1.9/32"},
      {"no address", none, "(none)"},
      {"family without its address", wrongAfi, "(none)"},
  };
  for (const Case& c : cases) {
    Prfx p(c.in);
    EXPECT_EQ(std::string(p.str().c_str()), c.str) << c.what;
    Prfx back(p.msg());
    EXPECT_TRUE(back == p) << c.what;
  }
  EXPECT_TRUE(Prfx(noAfi6).isLinkLocal());
  EXPECT_FALSE(v6("fd53::1", 128).isLinkLocal());
}

TEST(Prfx, ContainsNeedsFamilyVrfInterfaceAndLeadingBits) {
  struct Case {
    const char* what;
    Prfx outer, inner;
    bool contains;
  } cases[] = {
      {"inside", v4("10.0.0.0", 8), v4("10.1.2.3", 32), true},
      {"outside", v4("10.0.0.0", 8), v4("192.168.1.1", 32), false},
      {"odd length", v4("10.0.0.0", 9), v4("10.127.0.1", 32), true},
      {"odd length outside", v4("10.0.0.0", 9), v4("10.128.0.1", 32), false},
      {"wider inner", v4("10.1.0.0", 16), v4("10.0.0.0", 8), false},
      {"other VRF", v4("10.0.0.0", 8), v4("10.1.2.3", 32, 5), false},
      {"other family", v4("0.0.0.0", 0), v6("::ffff:10.1.2.3", 128), false},
      {"any IPv4", v4("0.0.0.0", 0), v4("1.2.3.4", 32), true},
      {"IPv6", v6("fd53::", 64), v6("fd53::2", 128), true},
      {"IPv6 outside", v6("fd53::", 64), v6("fd54::2", 128), false},
      {"interface must match", v6("fe80::", 10, 3), v6("fe80::9", 128, 4), false},
      {"same interface", v6("fe80::", 10, 3), v6("fe80::9", 128, 3), true},
      {"empty contains nothing", Prfx(), Prfx(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outer.contains(c.inner), c.contains) << c.what;
}

TEST(OsVersion, NumbersComeFromTheKernelRelease) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // A start value that is neither 0 nor a likely build number shows that the call writes build
  // even when the version text has no '#'.
  uint32_t build = 0xdead;
  uint32_t v = getOSVersionNumber(&build);
  // strtoul stops at the first dot, so a release of 5.10.0 gives 5, expected in the top byte. The
  // lower bytes are not checked here.
  EXPECT_EQ(v >> 24, uint32_t(strtoul(u.release, nullptr, 10)));
  const char* hash = strchr(u.version, '#');
  // A version text starting with "#12 SMP" gives build 12.
  EXPECT_EQ(build, hash ? uint32_t(strtoul(hash + 1, nullptr, 10)) : 0u);
  // The build pointer is optional, and leaving it out does not change the version.
  EXPECT_EQ(getOSVersionNumber(nullptr), v);
}

}  // namespace
