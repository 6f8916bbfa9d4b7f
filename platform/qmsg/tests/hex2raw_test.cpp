// Hex text to bytes (templates and commands of the traffic generator) and
// the log text of a failed ioctl.
#include <gtest/gtest.h>
#include <errno.h>

#include "platform/qmsg/hex2raw.h"
#include "platform/qmsg/ioctl_error.h"

namespace {

TEST(Hex2Raw, PairsWithBlanksBetween) {
  struct Case {
    const char* text;
    std::vector<unsigned char> bytes;
  };
  for (const Case& c : {Case{"", {}}, Case{"0a", {0x0a}}, Case{"0A0b ff", {0x0a, 0x0b, 0xff}},
                        Case{" 01\n02\t03\r\n", {1, 2, 3}}, Case{"zz", {}}, Case{"0a0", {}}, Case{"0 a", {}},
                        Case{"0a:0b", {}}, Case{"0x0a", {}}}) {
    vector<unsigned char> got = zl::hex2raw(string(c.text));
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()), c.bytes) << c.text;
  }
}

TEST(IoctlErrorStr, NamesTheIoctlAndTheError) {
  EXPECT_STREQ(zl::ioctlErrorStr("", "MORVANE_IOCTL_GET", EINVAL).c_str(),
               "MORVANE_IOCTL_GET failed: Invalid argument (22)");
  EXPECT_STREQ(zl::ioctlErrorStr("engine: ", "X", ENOTTY).c_str(),
               "engine: X failed: Inappropriate ioctl for device (25)");
}

}  // namespace
