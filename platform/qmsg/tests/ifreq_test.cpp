// zl::ifreqDataIoctl: the driver-private device requests, through the kernel
// and through the test hook that stands in for drivers this machine lacks.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "platform/qmsg/kernel_if.h"

namespace {

std::string hookName;
unsigned long hookRequest = 0;

// Answers like a bond with one member "eth7" at index 0.
bool fakeBond(const char* name, void* data, unsigned long request) {
  hookName = name;
  hookRequest = request;
  unsigned char* rec = static_cast<unsigned char*>(data);
  if (rec[0] != 0) {
    errno = ENODEV;
    return false;
  }
  memcpy(rec + 4, "eth7", 5);
  return true;
}

TEST(IfreqDataIoctl, KernelRefusesUnknownDevicesAndLongNames) {
  unsigned char rec[28] = {};
  errno = 0;
  EXPECT_FALSE(zl::ifreqDataIoctl("nosuchdev0", rec, 0x8993));
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_FALSE(zl::ifreqDataIoctl("a-name-longer-than-ifnamsiz", rec, 0x8993));
  EXPECT_EQ(errno, EINVAL);
}

TEST(IfreqDataIoctl, TheHookTakesTheCallAndCanBeRemoved) {
  zl::setIfreqDataHook(fakeBond);
  unsigned char rec[28] = {};
  EXPECT_TRUE(zl::ifreqDataIoctl("bond0", rec, 0x8993));
  EXPECT_EQ(hookName, "bond0");
  EXPECT_EQ(hookRequest, 0x8993u);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 4), "eth7");
  rec[0] = 1;
  EXPECT_FALSE(zl::ifreqDataIoctl("bond0", rec, 0x8993));
  zl::setIfreqDataHook(nullptr);
  hookName.clear();
  EXPECT_FALSE(zl::ifreqDataIoctl("bond0", rec, 0x8993));
  EXPECT_TRUE(hookName.empty());
}

}  // namespace
