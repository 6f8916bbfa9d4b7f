// The CDP receive filter on a packet receiver over a veth pair: CDP frames
// pass, other 802.2 frames do not.
#include <gtest/gtest.h>

#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include <vector>

#include "platform/qmsg/packet.h"
#include "platform/qmsg/runner.h"
#include "services/discovery/bytes.h"
#include "services/discovery/cdp.h"
#include "services/discovery/cdp_filter.h"
#include "tests/support/netns.h"

namespace {

using Frame = std::vector<uint8_t>;

TEST(CdpFilter, KeepsCdpFramesOnly) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root for namespaces";
  ASSERT_TRUE(netns::enterOwnNetns());
  std::string ip = netns::findProgram("ip");
  ASSERT_TRUE(netns::runWait({ip, "link", "add", "cdv0", "type", "veth", "peer", "name", "cdv1"}));
  ASSERT_TRUE(netns::runWait({ip, "link", "set", "cdv0", "up"}));
  ASSERT_TRUE(netns::runWait({ip, "link", "set", "cdv1", "up"}));
  // Until the kernel has seen the carrier, frames sent on the link are
  // dropped: on a busy machine that can take a while after "up".
  ASSERT_TRUE(netns::waitLinkRunning(getpid(), "cdv0"));
  ASSERT_TRUE(netns::waitLinkRunning(getpid(), "cdv1"));
  int if0 = int(if_nametoindex("cdv0")), if1 = int(if_nametoindex("cdv1"));

  zl::ThinRunner r;
  std::vector<Frame> got;
  zl::PacketReceiver* rx = zl::createPacketReceiver(r, 0x0004, if1, [&](const zl::PacketEvent& e) {
    got.push_back(Frame(e.frame, e.frame + e.len));
  });
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->attachFilter(cdpFilter(), CDP_FILTER_LEN));
  ASSERT_TRUE(rx->addMembership(if1, cdpMulticast.b));

  CdpAnnounce a;
  a.src = MacAddr{{0x02, 0, 0, 0, 0, 1}};
  a.identity = "edge";
  uint8_t f[CDP_FRAME_MAX];
  unsigned n = cdpCompose(a, f);
  Frame cdp(f, f + n);
  // One byte off in the destination, in the LLC/SNAP header and in its
  // last byte (the protocol id); an STP frame (802.2, not SNAP).
  Frame dst = cdp, snap = cdp, pid = cdp;
  dst[5] = 0xcd;
  snap[17] = 0x01;
  pid[21] = 0x01;
  Frame stp = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 0, 38, 0x42, 0x42, 0x03};
  stp.resize(60);
  for (const Frame* x : {&dst, &snap, &pid, &stp, &cdp}) rx->send(if0, x->data(), unsigned(x->size()));
  // Wait by the clock for the one frame that passes, then a while longer
  // for any that should not.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.empty() && std::chrono::steady_clock::now() < until) r.runOnce(10);
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) r.runOnce(10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], cdp);
  delete rx;
}

}  // namespace
