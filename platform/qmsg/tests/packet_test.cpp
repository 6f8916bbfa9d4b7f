// Packet receivers over a veth pair in a namespace of the test's own: frames
// of the protocol arrive with their interface and VLAN, the host's own sends
// and oversized frames do not.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <net/if.h>
#include <string.h>

#include <vector>

#include "platform/qmsg/packet.h"
#include "platform/qmsg/runner.h"
#include "tests/support/netns.h"

namespace {

using Frame = std::vector<uint8_t>;

Frame lldpFrame(unsigned payload, bool tagged) {
  Frame f = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e, 0x02, 0, 0, 0, 0, 1};
  if (tagged) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
  f.insert(f.end(), {0x88, 0xcc});
  for (unsigned i = 0; i < payload; i++) f.push_back(uint8_t(i));
  return f;
}

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(netns::enterOwnNetns());
    std::string ip = netns::findProgram("ip");
    ASSERT_TRUE(netns::runWait({ip, "link", "add", "pkv0", "type", "veth", "peer", "name", "pkv1"}));
    // Room for a frame above the receivers' bound.
    ASSERT_TRUE(netns::runWait({ip, "link", "set", "pkv0", "mtu", "4000", "up"}));
    ASSERT_TRUE(netns::runWait({ip, "link", "set", "pkv1", "mtu", "4000", "up"}));
    if0 = int(if_nametoindex("pkv0"));
    if1 = int(if_nametoindex("pkv1"));
    ASSERT_GT(if0, 0);
    ASSERT_GT(if1, 0);
  }
  // Runs the loop until n frames arrived or half a second passed.
  void pump(zl::ThinRunner& r, size_t n) {
    for (int i = 0; i < 50 && got.size() < n; i++) r.runOnce(10);
  }
  struct Got {
    Frame frame;
    int ifindex;
    uint16_t vlan;
  };
  std::vector<Got> got;
  int if0 = 0, if1 = 0;
};

TEST_F(PacketTest, FramesArriveWithTheirInterface) {
  zl::ThinRunner r;
  auto cb = [this](const zl::PacketEvent& e) { got.push_back({Frame(e.frame, e.frame + e.len), e.ifindex, e.vlan}); };
  zl::PacketReceiver* all = zl::createPacketReceiver(r, 0x88cc, -1, cb, 2048);
  ASSERT_NE(all, nullptr) << strerror(errno);
  const uint8_t group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
  EXPECT_TRUE(all->addMembership(if1, group));

  Frame plain = lldpFrame(60, false), tagged = lldpFrame(60, true), big = lldpFrame(2100, false);
  ASSERT_EQ(all->send(if0, plain.data(), unsigned(plain.size())), ssize_t(plain.size()));
  pump(r, 1);
  ASSERT_EQ(got.size(), 1u) << "the copy going out of pkv0 is not delivered";
  EXPECT_EQ(got[0].frame, plain);
  EXPECT_EQ(got[0].ifindex, if1);
  EXPECT_EQ(got[0].vlan, 0xffff);

  // Oversized and tagged frames do not arrive; the frame after them does.
  Frame next = lldpFrame(61, false);
  ASSERT_EQ(all->send(if0, big.data(), unsigned(big.size())), ssize_t(big.size()));
  ASSERT_EQ(all->send(if0, tagged.data(), unsigned(tagged.size())), ssize_t(tagged.size()));
  ASSERT_EQ(all->send(if0, next.data(), unsigned(next.size())), ssize_t(next.size()));
  pump(r, 2);
  for (int i = 0; i < 10; i++) r.runOnce(10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].frame, next);
  EXPECT_EQ(got[1].vlan, 0xffff);
  EXPECT_EQ(all->oversized(), 1u);
  delete all;
}

TEST_F(PacketTest, OneInterfaceAndAFilter) {
  zl::ThinRunner r;
  auto cb = [this](const zl::PacketEvent& e) { got.push_back({Frame(e.frame, e.frame + e.len), e.ifindex, e.vlan}); };
  zl::PacketReceiver* on1 = zl::createPacketReceiver(r, 0x88cc, if1, cb);
  ASSERT_NE(on1, nullptr);
  // Accepts frames whose 15th byte (the first payload byte) is 0x00 only.
  sock_filter code[] = {{0x30, 0, 0, 14}, {0x15, 0, 1, 0}, {0x06, 0, 0, 0xffffffff}, {0x06, 0, 0, 0}};
  ASSERT_TRUE(on1->attachFilter(code, 4));
  Frame a = lldpFrame(60, false), b = lldpFrame(60, false);
  b[14] = 7;
  EXPECT_GT(on1->send(if1, a.data(), unsigned(a.size())), 0) << "sent out of pkv1: not seen on pkv1";
  EXPECT_GT(on1->send(if0, b.data(), unsigned(b.size())), 0);
  EXPECT_GT(on1->send(if0, a.data(), unsigned(a.size())), 0);
  pump(r, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, a);
  EXPECT_EQ(got[0].ifindex, if1);
  delete on1;
}

TEST(PacketReceiver, NoSocketGivesNull) {
  if (!netns::isRoot()) GTEST_SKIP();
  zl::ThinRunner r;
  errno = 0;
  zl::PacketReceiver* x = zl::createPacketReceiver(r, 0x88cc, 999999, [](const zl::PacketEvent&) {});
  EXPECT_EQ(x, nullptr);
  EXPECT_NE(errno, 0);
}

}  // namespace
