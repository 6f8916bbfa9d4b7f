// The VRRP device backend in a network namespace of its own: without the
// kernel device and without a stand-in it does not open; with the stand-in,
// adding makes a macvlan with the virtual MAC, down; the up flag reaches the
// macvlan, others are only recorded; frames go out on the named device; and
// removing deletes it. The kernel interface helpers read the same devices.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/addr.h"
#include "platform/kstub/vrrpdev.h"
#include "platform/qmsg/kernel_if.h"
#include "tests/support/netns.h"

using kstub::VrrpDevice;
using kstub::VrrpDevRequest;

namespace {

class VrrpDev : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    if (access("/dev/vrrp", F_OK) == 0) GTEST_SKIP() << "the kernel has the VRRP device";
    ASSERT_TRUE(netns::enterOwnNetns());
    ASSERT_TRUE(peer_.start());
  }
  netns::PeerNetns peer_;
};

VrrpDevRequest request(const char* name, unsigned mode, unsigned vrid, unsigned parent) {
  VrrpDevRequest r{};
  strncpy(r.name, name, 15);
  r.mode = (unsigned char)mode;
  r.vrid = (unsigned char)vrid;
  r.parentIndex = parent;
  return r;
}

// Read with interface ioctls: /sys shows the namespace it was mounted in.
ifreq query(const char* dev, unsigned long req) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(ioctl(fd, req, &ifr), 0) << dev;
  close(fd);
  return ifr;
}

unsigned kernelFlags(const char* dev) { return unsigned(query(dev, SIOCGIFFLAGS).ifr_flags) & 0xffff; }

std::string hwaddr(const char* dev) {
  ifreq ifr = query(dev, SIOCGIFHWADDR);
  char s[32];
  const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
  snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

}  // namespace

TEST_F(VrrpDev, NeitherDeviceNorStandIn) {
  unsetenv("OMB_KSTUB");
  setenv("OMBRELIX_ROOT", "/nonexistent-root", 1);
  VrrpDevice d;
  EXPECT_EQ(d.open(), VrrpDevice::DEVICE_FAILED);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(d.isOpen());
  VrrpDevRequest r = request("vrrp0", 1, 7, 1);
  EXPECT_EQ(d.ioctl(kstub::VRRP_IOCTL_ADD, r), -1);
}

TEST_F(VrrpDev, StandInDeviceLifecycle) {
  setenv("OMB_KSTUB", "vrrp", 1);
  VrrpDevice d;
  ASSERT_EQ(d.open(), VrrpDevice::OK);
  EXPECT_TRUE(d.standIn());
  int parent = zl::kernelGetIfindex("dnsv0");
  ASSERT_GT(parent, 0);
  EXPECT_EQ(unsigned(parent), if_nametoindex("dnsv0"));

  VrrpDevRequest r = request("vrrp3", 2, 7, unsigned(parent));
  ASSERT_EQ(d.ioctl(kstub::VRRP_IOCTL_ADD, r), 0) << strerror(errno);
  int idx = zl::kernelGetIfindex("vrrp3");
  ASSERT_GT(idx, 0);
  EXPECT_EQ(hwaddr("vrrp3"), "00:00:5e:00:02:07");
  EXPECT_EQ(kernelFlags("vrrp3") & IFF_UP, 0u);
  // The name is taken.
  EXPECT_EQ(d.ioctl(kstub::VRRP_IOCTL_ADD, r), -1);
  EXPECT_EQ(errno, EEXIST);

  ASSERT_TRUE(d.modFlags("vrrp3", 0, 0x4000 | IFF_UP));
  EXPECT_NE(kernelFlags("vrrp3") & IFF_UP, 0u);
  EXPECT_EQ(kernelFlags("vrrp3") & 0x4000, 0u);
  EXPECT_EQ(d.recordedFlags("vrrp3"), 0x4001u);
  ASSERT_TRUE(d.modFlags("vrrp3", IFF_UP, 0));
  EXPECT_EQ(kernelFlags("vrrp3") & IFF_UP, 0u);
  EXPECT_EQ(d.recordedFlags("vrrp3"), 0x4000u);
  ASSERT_TRUE(d.modFlags("vrrp3", 0, IFF_UP));

  // A frame for the device leaves through the parent with the device's MAC
  // (outgoing frames reach only taps of every type).
  int watch = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(watch, 0);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = parent;
  ASSERT_EQ(bind(watch, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
  unsigned char msg[4 + 60] = {};
  uint32_t i32 = uint32_t(idx);
  memcpy(msg, &i32, 4);
  memset(msg + 4, 0xff, 6);
  memcpy(msg + 10, "\x00\x00\x5e\x00\x02\x07", 6);
  msg[16] = 0x88, msg[17] = 0xb5;
  memcpy(msg + 18, "frame for the test", 18);
  EXPECT_EQ(d.send(msg, sizeof msg), ssize_t(sizeof msg)) << strerror(errno);
  pollfd pfd{watch, POLLIN, 0};
  bool seen = false;
  for (int i = 0; i < 50 && !seen && poll(&pfd, 1, 5000) == 1; ++i) {
    unsigned char got[128];
    ssize_t n = recv(watch, got, sizeof got, 0);
    if (n >= 14 && got[12] == 0x88 && got[13] == 0xb5) {
      seen = true;
      EXPECT_EQ(n, 60);
      EXPECT_EQ(memcmp(got, msg + 4, 60), 0);
    }
  }
  EXPECT_TRUE(seen);
  close(watch);

  VrrpDevRequest rm{};
  strncpy(rm.name, "vrrp3", 15);
  ASSERT_EQ(d.ioctl(kstub::VRRP_IOCTL_REMOVE, rm), 0) << strerror(errno);
  EXPECT_EQ(zl::kernelGetIfindex("vrrp3"), -1);
  EXPECT_EQ(d.recordedFlags("vrrp3"), 0u);
  EXPECT_EQ(d.ioctl(kstub::VRRP_IOCTL_REMOVE, rm), -1);
  EXPECT_EQ(d.ioctl(kstub::VRRP_IOCTL_ADD, request("", 1, 1, unsigned(parent))), -1);
}

TEST_F(VrrpDev, KernelInterfaceHelpers) {
  IPAddr a{};
  ASSERT_TRUE(a.fromStr(netns::PeerNetns::kLocal4, unsigned(strlen(netns::PeerNetns::kLocal4))));
  EXPECT_EQ(zl::kernelGetIPAddr("dnsv0"), a.addr);
  EXPECT_EQ(zl::kernelGetNetMask("dnsv0"), htonl(0xffffff00));
  EXPECT_EQ(zl::kernelGetIPAddr("lo"), htonl(0x7f000001));
  EXPECT_EQ(zl::kernelGetIfindex("no-such-dev"), -1);
  EXPECT_EQ(zl::kernelGetIPAddr("no-such-dev"), 0u);
  EXPECT_EQ(zl::kernelGetIfindex("a-name-far-too-long-for-linux"), -1);
  EXPECT_FALSE(zl::kernelModFlags("no-such-dev", 0, IFF_UP));
  ASSERT_TRUE(zl::kernelModFlags("dnsv0", IFF_UP, 0));
  EXPECT_EQ(kernelFlags("dnsv0") & IFF_UP, 0u);
  EXPECT_NE(kernelFlags("dnsv0") & IFF_BROADCAST, 0u);  // the other flags stay
  ASSERT_TRUE(zl::kernelModFlags("dnsv0", 0, IFF_UP));
  EXPECT_NE(kernelFlags("dnsv0") & IFF_UP, 0u);
}
