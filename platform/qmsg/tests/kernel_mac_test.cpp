// zl::kernelGetMacAddr against devices made in a network namespace of the
// test's own: the address `ip link` gave a veth end, and all zero for names
// the kernel does not know or cannot take.
#include <gtest/gtest.h>

#include "platform/qmsg/kernel_mac.h"
#include "tests/support/netns.h"

namespace {

TEST(KernelGetMacAddr, ReadsTheAddressOfAVethEnd) {
  if (!netns::isRoot() || !netns::enterOwnNetns()) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_TRUE(netns::runWait({"/bin/sh", "-c",
                              "ip link add name ma address 02:11:22:33:44:5a type veth peer name mb "
                              "address 0a:bb:cc:dd:ee:0f"}));
  EXPECT_EQ(zl::kernelGetMacAddr("ma").str(), "02:11:22:33:44:5A");
  EXPECT_EQ(zl::kernelGetMacAddr("mb").str(), "0A:BB:CC:DD:EE:0F");
  // The loopback device has an all-zero address.
  EXPECT_TRUE(zl::kernelGetMacAddr("lo").empty());
  struct {
    const char* name;
  } none[] = {{"nosuchdev0"}, {""}, {"a-name-longer-than-ifnamsiz"}, {nullptr}};
  for (const auto& c : none) EXPECT_TRUE(zl::kernelGetMacAddr(c.name).empty()) << (c.name ? c.name : "(null)");
}

}  // namespace
