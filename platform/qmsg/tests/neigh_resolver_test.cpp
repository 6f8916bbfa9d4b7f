// The next-hop resolvers against a neighbour namespace whose kernel answers
// ARP and IPv6 neighbour solicitations over a veth pair: the answer's MAC,
// an empty MAC after the tries when nobody answers, deletion from the
// callback, and no resolver for an interface that does not exist.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/qmsg/looper.h"
#include "platform/qmsg/neigh_resolver.h"
#include "tests/support/netns.h"

namespace {

class NeighResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot() || !netns::enterOwnNetns()) GTEST_SKIP() << "needs root and network namespaces";
    peer = netns::spawnIn(0, {"/usr/bin/unshare", "-n", "/bin/sleep", "600"});
    std::string pid = std::to_string(peer.pid());
    std::string self = netns::outputIn(0, {"/bin/readlink", "/proc/self/ns/net"});
    // Until unshare has run, the peer's pid still shows this process's namespace, and rb would not
    // leave it. Up to 1000 tries with 10 ms between them give it about 10 s.
    for (int i = 0; i < 1000 && netns::outputIn(0, {"/bin/readlink", "/proc/" + pid + "/ns/net"}) == self; ++i)
      usleep(10000);
    std::string in = "nsenter -t " + pid + " -n ";
    // rb is moved before it gets its addresses, since a move between namespaces drops them. nodad
    // makes the IPv6 addresses usable at once instead of tentative during duplicate address
    // detection.
    ASSERT_TRUE(netns::runWait({"/bin/sh", "-c",
                                "ip link add name ra type veth peer name rb && ip link set rb netns " + pid +
                                    " && ip addr add 10.2.0.1/24 dev ra && ip addr add fd00:2::1/64 dev ra nodad"
                                    " && ip link set ra up && " + in + "ip addr add 10.2.0.2/24 dev rb && " + in +
                                    "ip addr add fd00:2::2/64 dev rb nodad && " + in + "ip link set rb up"},
                               10000));
    // The tests compare MAC texts exactly, so the line end is cut off and the letters are raised
    // to the upper case of MacAddr::str(): 0a:1b becomes 0A:1B.
    rbMac = netns::outputIn(0, {"/bin/sh", "-c", in + "ip -o link show rb | sed 's/.*link.ether \\([0-9a-f:]*\\).*/\\1/'"});
    rbMac.erase(std::remove(rbMac.begin(), rbMac.end(), '\n'), rbMac.end());
    std::transform(rbMac.begin(), rbMac.end(), rbMac.begin(), ::toupper);
    ifindex = if_nametoindex("ra");
    ASSERT_NE(ifindex, 0u);
  }
  // gtest calls this after a skipped SetUp too, when peer was never started.
  void TearDown() override { peer.stop(); }

  // Runs the loop until the callback reported or 20 s passed.
  bool waitAnswer() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reported && std::chrono::steady_clock::now() < end) loop.runner().runOnce(50);
    return reported;
  }
  zl::NeighCallback record() {
    return [this](const MacAddr& mac) {
      reported = true;
      // mac is a reference and may point into the resolver, so it is copied before the delete.
      got = mac;
      // The owner may drop the resolver from its callback.
      delete resolver;
      resolver = nullptr;
    };
  }

  zl::Looper loop;
  netns::Process peer;
  std::string rbMac;
  unsigned ifindex = 0;
  zl::NeighResolver* resolver = nullptr;
  bool reported = false;
  MacAddr got = {};
};

TEST_F(NeighResolverTest, ArpReplyOfTheNeighbour) {
  resolver = zl::createArpResolver(ifindex, inet_addr("10.2.0.2"), record());
  ASSERT_NE(resolver, nullptr);
  ASSERT_TRUE(waitAnswer());
  EXPECT_STREQ(got.str().c_str(), rbMac.c_str());
  EXPECT_EQ(resolver, nullptr);
}

TEST_F(NeighResolverTest, NeighbourAdvertisementOfTheNeighbour) {
  IPAddr6 src, gw;
  ASSERT_TRUE(src.fromStr("fd00:2::1", 9));
  ASSERT_TRUE(gw.fromStr("fd00:2::2", 9));
  resolver = zl::createNdResolver(ifindex, src, gw, record());
  ASSERT_NE(resolver, nullptr);
  ASSERT_TRUE(waitAnswer());
  EXPECT_STREQ(got.str().c_str(), rbMac.c_str());
}

TEST_F(NeighResolverTest, NobodyAnswersGivesAnEmptyMacAfterTheTries) {
  resolver = zl::createArpResolver(ifindex, inet_addr("10.2.0.99"), record());
  ASSERT_NE(resolver, nullptr);
  ASSERT_TRUE(waitAnswer());
  // got starts out value-initialised, so this check means something only after waitAnswer() has
  // shown that a callback came.
  EXPECT_TRUE(got.empty());
}

TEST_F(NeighResolverTest, NoResolverForAMissingInterface) {
  IPAddr6 any = {};
  EXPECT_EQ(zl::createArpResolver(999999, inet_addr("10.2.0.2"), record()), nullptr);
  EXPECT_EQ(zl::createNdResolver(999999, any, any, record()), nullptr);
}

}  // namespace
