// Own-protocol frames through the packet hook over a veth pair: the
// announcement crosses and parses, other UDP ports and later fragments stay
// out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>

#include <vector>

#include "platform/qmsg/packet_hook.h"
#include "platform/qmsg/runner.h"
#include "services/discovery/bytes.h"
#include "services/discovery/own_frame.h"
#include "services/discovery/own_proto.h"
#include "tests/support/netns.h"

namespace {

using Frame = std::vector<uint8_t>;

// Sends three frames out of owv0 through the hook and expects just the well-formed announcement to
// come up, on owv1.
TEST(OwnHook, AnnouncementCrossesTheHook) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
  ASSERT_TRUE(netns::enterOwnNetns());
  std::string ip = netns::findProgram("ip");
  ASSERT_TRUE(netns::runWait({ip, "link", "add", "owv0", "type", "veth", "peer", "name", "owv1"}));
  ASSERT_TRUE(netns::runWait({ip, "link", "set", "owv0", "up"}));
  ASSERT_TRUE(netns::runWait({ip, "link", "set", "owv1", "up"}));
  int if0 = int(if_nametoindex("owv0")), if1 = int(if_nametoindex("owv1"));

  zl::ThinRunner r;
  struct Got {
    Frame f;
    int ifindex;
  };
  std::vector<Got> got;
  zl::PacketReceiver* hook = zl::createPacketHookListener(r, [&](const zl::PacketEvent& e) {
    // The bytes are copied because got is read after the callback has returned.
    got.push_back({Frame(e.frame, e.frame + e.len), e.ifindex});
  }, 2);
  ASSERT_NE(hook, nullptr) << strerror(errno);
  // Cleared first so that EINVAL can only come from the refused call.
  errno = 0;
  EXPECT_EQ(zl::createPacketHookListener(r, [](const zl::PacketEvent&) {}, 3), nullptr);
  EXPECT_EQ(errno, EINVAL);

  OwnAnnounce a;
  a.mac = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  a.identity = "edge";
  a.systemId = "SYS-1";
  a.ifName = "owv0";
  uint8_t pl[OWN_MAX_PAYLOAD];
  unsigned n = ownCompose(a, 0, pl);
  // sendHooked takes the outgoing interface index as 4 bytes in host order, followed by the frame.
  auto hooked = [&](const uint8_t* frame, unsigned len) {
    Frame b(4);
    uint32_t idx = uint32_t(if0);
    memcpy(b.data(), &idx, 4);
    b.insert(b.end(), frame, frame + len);
    return b;
  };
  uint8_t f[OWN_FRAME_MAX];
  unsigned len = ownBuildFrame(pl, n, htonl(0x0a000001), true, a.mac, f);
  Frame other(f, f + len), frag(f, f + len);
  // The UDP destination port lies 2 bytes into the UDP header, after 14 bytes of Ethernet and 20
  // of IPv4.
  putBe16(other.data() + 14 + 22, 5679);  // destination port
  // These two bytes hold the flags and the fragment offset in units of 8 bytes: 0x0010 means
  // offset 128, so what follows is not a UDP header.
  putBe16(frag.data() + 14 + 6, 0x0010);  // a later fragment
  // The good frame goes last, so the two that must be dropped were already sent when it arrives.
  for (const Frame& x : {Frame(other), Frame(frag), Frame(f, f + len)}) {
    Frame b = hooked(x.data(), unsigned(x.size()));
    EXPECT_EQ(zl::sendHooked(*hook, b.data(), unsigned(b.size())), ssize_t(b.size())) << strerror(errno);
  }
  // Four bytes are an index with no frame behind it, which is refused.
  EXPECT_EQ(zl::sendHooked(*hook, "abcd", 4), -1);
  for (int i = 0; i < 50 && got.empty(); i++) r.runOnce(10);
  // Ten more rounds give a duplicate or a wrongly passed frame time to show up before the count is
  // checked.
  for (int i = 0; i < 10; i++) r.runOnce(10);
  ASSERT_EQ(got.size(), 1u) << "only the announcement, and only where it arrived";
  EXPECT_EQ(got[0].ifindex, if1);
  OwnFrame of;
  ASSERT_EQ(ownReadFrame(got[0].f.data(), unsigned(got[0].f.size()), true, of), OwnFrameError::None);
  EXPECT_EQ(of.srcMac, a.mac);
  EXPECT_EQ(of.srcIp, htonl(0x0a000001));
  OwnDatagram d;
  ASSERT_TRUE(ownParse(of.payload, of.len, d));
  EXPECT_EQ(d.text(OWN_SYSID), "SYS-1");
  delete hook;
}

}  // namespace
