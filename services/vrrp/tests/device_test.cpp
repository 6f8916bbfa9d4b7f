// The kernel device records byte by byte, and creating and removing a
// device through the stand-in in a network namespace of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/qmsg/kernel_if.h"
#include "tests/support/netns.h"
#include "services/vrrp/device.h"

using namespace vrrp;

TEST(Device, Records) {
  kstub::VrrpDevRequest r = addRequest("vrrp3", 2, 7, 12);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&r);
  const unsigned char want[24] = {'v', 'r', 'r', 'p', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 7, 0, 0, 12, 0, 0, 0};
  EXPECT_EQ(memcmp(b, want, 24), 0);
  kstub::VrrpDevRequest rm = removeRequest("vrrp3");
  const unsigned char* c = reinterpret_cast<const unsigned char*>(&rm);
  EXPECT_EQ(memcmp(c, want, 16), 0);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(c[i], 0) << i;
  // A name too long for the kernel keeps its terminating NUL.
  kstub::VrrpDevRequest longName = addRequest("a-name-of-twenty-chars", 1, 1, 1);
  EXPECT_EQ(longName.name[15], 0);
}

TEST(Device, CreateAndRemoveThroughTheStandIn) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  if (access("/dev/vrrp", F_OK) == 0) GTEST_SKIP() << "the kernel has the VRRP device";
  ASSERT_TRUE(netns::enterOwnNetns());
  netns::PeerNetns peer;
  ASSERT_TRUE(peer.start());
  setenv("OMB_KSTUB", "vrrp", 1);
  kstub::VrrpDevice dev;
  ASSERT_EQ(dev.open(), kstub::VrrpDevice::OK);
  int parent = zl::kernelGetIfindex("dnsv0");
  int idx = createDevice(dev, "vrrp0", 1, 9, parent);
  EXPECT_GT(idx, 0);
  EXPECT_EQ(idx, zl::kernelGetIfindex("vrrp0"));
  // A second device of the same name fails and finds the first one's index.
  testing::internal::CaptureStdout();
  EXPECT_EQ(createDevice(dev, "vrrp0", 1, 9, parent), idx);
  removeDevice(dev, "vrrp0");
  EXPECT_EQ(zl::kernelGetIfindex("vrrp0"), -1);
  removeDevice(dev, "vrrp0");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "VRRP_IOCTL_ADD failed: File exists\nVRRP_IOCTL_REMOVE failed: No such device\n");
}
