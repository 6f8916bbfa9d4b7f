// Route commands 4 and 5 against `ip route get` and `ip -6 route get` in a
// namespace with two routes and a gateway (the engine stand-in looks routes
// up in its own namespace).
#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

// "via X" of an `ip route get` line, else "".
std::string via(const std::string& line) {
  // The kernel puts the gateway after the word "via" and leaves that word out for directly
  // attached destinations, so an empty result means "no gateway" here.
  size_t at = line.find(" via ");
  if (at == std::string::npos) return "";
  size_t end = line.find(' ', at + 5);
  return line.substr(at + 5, end - at - 5);
}
std::string dev(const std::string& line) {
  size_t at = line.find(" dev ");
  // Without " dev " the sum at + 5 wraps round to 4, and the check below then discards whatever
  // this finds.
  size_t end = line.find(' ', at + 5);
  return at == std::string::npos ? "" : line.substr(at + 5, end - at - 5);
}

TEST(Routes, LookupsMatchTheKernel) {
  Env env;
  if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c",
                              "ip addr add 10.1.0.1/24 dev va && ip addr add 192.168.5.1/24 dev vb && "
                              "ip route add 10.9.0.0/16 via 10.1.0.254 dev va && "
                              "ip -6 addr add fd01::1/64 dev va nodad && ip -6 addr add fd05::1/64 dev vb nodad && "
                              "ip -6 route add fd09::/32 via fd01::fe dev va"}));
  env.startGenerator();
  // The interfaces are known once the mirror of the network service's
  // table has filled, which may come after the start on a busy machine.
  for (const char* dst : {"10.9.1.1", "192.168.5.7"}) {
    zl::message req;
    IPAddr a{0};
    a.fromStr(dst, unsigned(strlen(dst)));
    req.set(zl::be32_id(2), a.addr);
    // 0xffffffff is the default for a reply without key 4, so the poll goes on until an interface
    // index is there.
    EXPECT_TRUE(waitFor([&] { return env.command(1, 4, req).get(zl::u32_id(4), 0xffffffffu) != 0xffffffffu; }, 20000))
        << dst << env.log();
  }
  struct Case {
    const char* dst;
    bool ok;
  };
  for (Case c : {Case{"10.9.1.1", true}, Case{"192.168.5.7", true}, Case{"172.16.0.1", false}}) {
    zl::message req;
    IPAddr a{0};
    a.fromStr(c.dst, unsigned(strlen(c.dst)));
    req.set(zl::be32_id(2), a.addr);
    zl::message r = env.command(1, 4, req);
    std::string line = sh(std::string("ip route get ") + c.dst + " 2>/dev/null");
    if (!c.ok) {
      EXPECT_STREQ(r.get(zl::string_id(3), string()).c_str(), "failed") << c.dst;
      EXPECT_FALSE(r.has(zl::u32_id(4)));
      continue;
    }
    ASSERT_STREQ(r.get(zl::string_id(3), string()).c_str(), "ok") << c.dst << env.log();
    EXPECT_EQ(r.get(zl::u32_id(4), 0u), ifindexOf(dev(line))) << line;
    IPAddr hop{r.get(zl::be32_id(5), 0u)};
    std::string want = via(line).empty() ? c.dst : via(line);
    char text[32];
    // The address is kept in network byte order, so its bytes in memory are already the octets in
    // printing order.
    unsigned char* b = reinterpret_cast<unsigned char*>(&hop.addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    EXPECT_EQ(std::string(text), want) << line;
  }
  for (Case c : {Case{"fd09::5", true}, Case{"fd05::9", true}, Case{"fd77::1", false}}) {
    zl::message req;
    IPAddr6 a{};
    a.fromStr(c.dst, unsigned(strlen(c.dst)));
    req.set(zl::addr6_id(2), a);
    zl::message r = env.command(1, 5, req);
    std::string line = sh(std::string("ip -6 route get ") + c.dst + " 2>/dev/null");
    if (!c.ok) {
      EXPECT_STREQ(r.get(zl::string_id(3), string()).c_str(), "failed") << c.dst;
      continue;
    }
    ASSERT_STREQ(r.get(zl::string_id(3), string()).c_str(), "ok") << c.dst << env.log();
    EXPECT_EQ(r.get(zl::u32_id(4), 0u), ifindexOf(dev(line))) << line;
    IPAddr6 gw = r.get(zl::addr6_id(5), IPAddr6());
    // Unlike IPv4, an attached destination is answered with an all-zero gateway: want stays zero
    // for fd05::9 and becomes fd01::fe for fd09::5.
    IPAddr6 want{};
    if (!via(line).empty()) want.fromStr(via(line).c_str(), unsigned(via(line).size()));
    EXPECT_EQ(memcmp(&gw, &want, 16), 0) << line;
  }
}

}  // namespace
