// The set hooks and the address rules they and the modules use.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "services/brisconf/ipv4.h"
#include "services/brisconf/set_hooks.h"

namespace {

using namespace brisconf;

// Gives the address in network byte order, the form in which this test hands addresses to the hook
// and stores them in the range fields.
uint32_t ip(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}
uint32_t hip(const char* text) { return ntohl(ip(text)); }

// The two ends of the pool, under the same ids in the record and in the request.
const zl::be32_id FIRST(12), LAST(13);
const zl::bool_id SERVER(6);

// The computed pool spans the network's hosts and gives up an end only when the router sits on it:
// .1 in a /24 leaves .2 to .254, while .77 leaves both ends as they are. In a /30 with the router
// on .1, one host remains, so first equals last.
TEST(SetHooks, RouterPoolRange) {
  struct Case {
    const char *addr, *mask;
    const char *recFirst, *recLast;  // record's range, nullptr: none
    const char *reqFirst, *reqLast;  // what the request carried
    const char *first, *last;        // nullptr: no range, server left alone
  };
  const Case cases[] = {
      {"10.0.0.1", "255.255.255.0", nullptr, nullptr, nullptr, nullptr, "10.0.0.2", "10.0.0.254"},
      {"10.0.0.254", "255.255.255.0", nullptr, nullptr, nullptr, nullptr, "10.0.0.1", "10.0.0.253"},
      {"10.0.0.77", "255.255.255.0", nullptr, nullptr, nullptr, nullptr, "10.0.0.1", "10.0.0.254"},
      {"192.168.8.1", "255.255.255.252", nullptr, nullptr, nullptr, nullptr, "192.168.8.2", "192.168.8.2"},
      // the record's range wins over the request's
      {"10.0.0.1", "255.255.255.0", "10.0.0.50", "10.0.0.60", "10.0.0.5", "10.0.0.6", "10.0.0.50", "10.0.0.60"},
      // a request's range is replaced by the computed one too
      {"10.0.0.1", "255.255.255.0", "10.0.0.50", nullptr, "10.0.0.5", "10.0.0.6", "10.0.0.2", "10.0.0.254"},
      // /31 and /32: no room for a pool; the server is left as it is,
      // even with a range of an older network in the record
      {"10.0.0.0", "255.255.255.254", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"10.0.0.1", "255.255.255.255", nullptr, nullptr, "10.0.0.5", "10.0.0.6", nullptr, nullptr},
      {"10.0.0.1", "255.255.255.255", "10.0.0.50", "10.0.0.60", nullptr, nullptr, nullptr, nullptr},
      // no LAN address: nothing to compute from
      {"0.0.0.0", "0.0.0.0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + "/" + c.mask);
    zl::message record, request;
    if (c.recFirst) record.set(FIRST, ip(c.recFirst));
    if (c.recLast) record.set(LAST, ip(c.recLast));
    if (c.reqFirst) request.set(FIRST, ip(c.reqFirst));
    if (c.reqLast) request.set(LAST, ip(c.reqLast));
    // Starts as false so that both outcomes show: the hook must turn it to true when there is a
    // pool and remove it when there is none.
    request.set(SERVER, false);
    routerSetHook(record, ip(c.addr), ip(c.mask), request);
    // These four are checked before the branch because they hold with or without a pool.
    EXPECT_EQ(request.get(zl::u32_id(2), 0u), 1u);
    EXPECT_TRUE(request.get(zl::bool_id(9), false));
    EXPECT_TRUE(request.get(zl::bool_id(31), false));
    EXPECT_EQ(request.get(zl::u32_id(613), 0u), 2u);
    if (!c.first) {
      EXPECT_FALSE(request.has(SERVER));
      EXPECT_FALSE(request.has(FIRST));
      EXPECT_FALSE(request.has(LAST));
      continue;
    }
    EXPECT_TRUE(request.get(SERVER, false)) << "the server is switched on whatever the request says";
    EXPECT_EQ(ntohl(request.get(FIRST, 0u)), hip(c.first));
    EXPECT_EQ(ntohl(request.get(LAST, 0u)), hip(c.last));
  }
}

TEST(SetHooks, BridgedModesCannotRoute) {
  struct Case {
    uint32_t bridgeDhcp, want;
  };
  // Only 2 is rewritten, to 0; 1 and 0 pass through.
  for (Case c : {Case{2, 0}, Case{1, 1}, Case{0, 0}}) {
    zl::message request;
    request.set(zl::u32_id(1), 1u);
    request.set(zl::bool_id(28), false);
    request.set(SERVER, true);
    request.set(zl::bool_id(9), true);
    request.set(zl::u32_id(104), c.bridgeDhcp);
    bridgedSetHook(request);
    // Each default differs from the wanted value, so a field the hook dropped fails the check too.
    EXPECT_EQ(request.get(zl::u32_id(1), 0u), 2u);
    EXPECT_TRUE(request.get(zl::bool_id(28), false));
    EXPECT_FALSE(request.get(SERVER, true));
    EXPECT_FALSE(request.get(zl::bool_id(9), true));
    EXPECT_EQ(request.get(zl::u32_id(104), 9u), c.want);
  }
}

TEST(Ipv4, Rules) {
  EXPECT_TRUE(contiguousMask(hip("255.255.255.0")));
  // The two extremes, /0 and /32, count as contiguous.
  EXPECT_TRUE(contiguousMask(0));
  EXPECT_TRUE(contiguousMask(0xffffffffu));
  EXPECT_FALSE(contiguousMask(hip("255.0.255.0")));
  EXPECT_FALSE(contiguousMask(hip("0.255.255.255")));
  for (const char* a : {"10.0.0.1", "192.168.88.1", "8.8.8.8"}) EXPECT_TRUE(unicastAddress(hip(a))) << a;
  for (const char* a : {"0.0.0.0", "127.0.0.1", "224.0.0.1", "239.1.1.1", "240.0.0.1", "255.255.255.255", "0.1.2.3"})
    EXPECT_FALSE(unicastAddress(hip(a))) << a;
  uint32_t net = hip("10.0.0.0"), m24 = hip("255.255.255.0");
  EXPECT_TRUE(hostOf(net, m24, hip("10.0.0.9")));
  EXPECT_FALSE(hostOf(net, m24, hip("10.0.0.0")));
  EXPECT_FALSE(hostOf(net, m24, hip("10.0.0.255")));
  EXPECT_FALSE(hostOf(net, m24, hip("10.0.1.9")));
  // A /31 has no network or broadcast address to exclude, so its lower address is a host here,
  // although routerSetHook makes no pool from such a network.
  EXPECT_TRUE(hostOf(net, hip("255.255.255.254"), hip("10.0.0.0")));
}

}  // namespace
