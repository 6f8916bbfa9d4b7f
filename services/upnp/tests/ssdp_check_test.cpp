// The search check and the per-sender limit, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "services/upnp/ssdp_filter.h"
#include "services/upnp/ssdp_search.h"

namespace {

// Checks three parts of search handling on their own: parseSearch, which accepts or refuses a
// datagram, SearchLimiter, which decides by sender and time, and insideNetworks. The text below is
// a complete search that parses, and many table rows are made from it with a small change, so a
// refusal points at that change. Time goes into the limiter as a number of milliseconds, so
// nothing here sleeps.
const char* const kGood =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n";

struct SearchCase {
  const char* name;
  std::string text;
  bool accepted;
  const char* target;
};

// Changes the first occurrence only, and returns the text as it was if `from` is not in it. First
// matters for "ST:", which also ends "HOST:": the header-case row lowers HOST before ST, since
// otherwise the ST replacement would land inside HOST.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SsdpSearchCheck, AcceptsOnlyWellFormedSearches) {
  const std::string good = kGood;
  const SearchCase cases[] = {
      {"complete search", good, true, "ssdp:all"},
      {"header names in any case", replace(replace(good, "HOST:", "host:"), "ST:", "st:"), true, "ssdp:all"},
      {"MX value not used", replace(good, "MX: 2", "MX: soon"), true, "ssdp:all"},
      {"no closing blank line", replace(good, "\r\n\r\n", "\r\n"), true, "ssdp:all"},
      {"device type target", replace(good, "ssdp:all", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
       true, "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
      {"MAN without quotes", replace(good, "\"ssdp:discover\"", "ssdp:discover"), false, ""},
      {"MAN other value", replace(good, "ssdp:discover", "ssdp:update"), false, ""},
      {"MX missing", replace(good, "MX: 2\r\n", ""), false, ""},
      {"ST missing", replace(good, "ST: ssdp:all\r\n", ""), false, ""},
      {"HOST without port", replace(good, "239.255.255.250:1900", "239.255.255.250"), false, ""},
      {"HOST other port", replace(good, ":1900", ":1901"), false, ""},
      {"HOST missing", replace(good, "HOST: 239.255.255.250:1900\r\n", ""), false, ""},
      {"lower-case method", replace(good, "M-SEARCH", "m-search"), false, ""},
      {"HTTP/1.0", replace(good, "HTTP/1.1", "HTTP/1.0"), false, ""},
      {"request target not *", replace(good, "M-SEARCH *", "M-SEARCH /"), false, ""},
      {"NOTIFY", replace(good, "M-SEARCH", "NOTIFY"), false, ""},
      {"empty datagram", "", false, ""},
      {"start line only", "M-SEARCH * HTTP/1.1", false, ""},
      {"bare LF line ends", "M-SEARCH * HTTP/1.1\nHOST: 239.255.255.250:1900\nMAN: \"ssdp:discover\"\nMX: 1\nST: a\n\n",
       false, ""},
      {"binary junk", std::string("\0\xff\r\n:\r\r\n", 8), false, ""},
  };
  for (const SearchCase& c : cases) {
    string target;
    // Data and size are passed separately, so the junk row arrives whole: it starts with a NUL
    // byte and is built with an explicit length of 8.
    bool ok = upnp::parseSearch(c.text.data(), unsigned(c.text.size()), target);
    EXPECT_EQ(c.accepted, ok) << c.name;
    // The target is compared for accepted searches only; the empty targets of the refused rows are
    // not checked.
    if (ok) {
      EXPECT_EQ(std::string(c.target), std::string(target.c_str())) << c.name;
    }
  }
}

TEST(SsdpSearchLimit, BurstThenRatePerSender) {
  upnp::SearchLimiter lim;
  const uint32_t a = 0x0a000002, b = 0x0a000003;
  uint64_t t = 5000;
  unsigned allowed = 0;
  for (int i = 0; i < 30; ++i) allowed += lim.allow(a, t);
  EXPECT_EQ(20u, allowed) << "burst of one sender";
  EXPECT_TRUE(lim.allow(b, t)) << "another sender has its own bucket";
  // This refusal must not cost the sender the half token already earned: the next 50 ms complete
  // it.
  EXPECT_FALSE(lim.allow(a, t + 50)) << "half a token after 50 ms";
  EXPECT_TRUE(lim.allow(a, t + 100)) << "one token after 100 ms";
  EXPECT_FALSE(lim.allow(a, t + 100));
  allowed = 0;
  // The bucket is empty at t + 100 and 101 calls follow, 10 ms apart. A token comes due at t +
  // 200, t + 300 and so on up to t + 1100, which makes 10.
  for (uint64_t ms = t + 100; ms <= t + 1100; ms += 10) allowed += lim.allow(a, ms);
  EXPECT_EQ(10u, allowed) << "10 a second while searching without pause";
  allowed = 0;
  for (int i = 0; i < 30; ++i) allowed += lim.allow(a, t + 100000);
  EXPECT_EQ(20u, allowed) << "a long pause refills no more than the burst";
}

TEST(SsdpSearchLimit, FullTableForgetsIdleSendersFirst) {
  upnp::SearchLimiter lim;
  const unsigned n = upnp::SearchLimiter::MAX_SENDERS;
  for (unsigned i = 0; i < n; ++i) ASSERT_TRUE(lim.allow(0x0a000000 + i, 1000));
  // Every tracked sender is still below a full bucket: a new one waits.
  EXPECT_FALSE(lim.allow(0x0b000001, 1000));
  // The refused sender took no place in the table.
  EXPECT_EQ(n, lim.senders());
  // Two seconds later all buckets are full again and are forgotten.
  EXPECT_TRUE(lim.allow(0x0b000001, 3000));
  // Each old sender had used one token, which 2000 ms at 10 a second more than replaces, so only
  // the new one remains.
  EXPECT_EQ(1u, lim.senders());
}

// `address` is the interface's own address, not the base of its network, so a match has to mask
// both sides. The /30 covers last octets 0 to 3: 2 is inside, 5 is not.
TEST(SsdpSearchLimit, NetworkMembership) {
  vector<upnp::Ipv4Net> nets;
  upnp::Ipv4Net n1;
  n1.address = 0xc0a85801;  // 192.168.88.1/24
  n1.mask = 0xffffff00;
  upnp::Ipv4Net n2;
  n2.address = 0x0a0a0a01;  // 10.10.10.1/30
  n2.mask = 0xfffffffc;
  nets.push_back(n1);
  nets.push_back(n2);
  const struct {
    uint32_t sender;
    bool inside;
  } cases[] = {
      {0xc0a85864, true}, {0xc0a859ff, false}, {0x0a0a0a02, true}, {0x0a0a0a05, false}, {0x08080808, false},
  };
  for (auto& c : cases) EXPECT_EQ(c.inside, upnp::insideNetworks(nets, c.sender)) << std::hex << c.sender;
  EXPECT_FALSE(upnp::insideNetworks(vector<upnp::Ipv4Net>(), 0xc0a85864)) << "no address: nobody inside";
}

}  // namespace
