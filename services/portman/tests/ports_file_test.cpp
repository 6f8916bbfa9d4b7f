// The ports file read by the real portman: a modem's loop-back channel
// (a path ending in "mhi_LOOPBACK") is a port only while the "gps" package
// is installed; every other entry is a port either way.
#include "services/portman/tests/portman_env.h"

namespace {

using pmtest::Env;
using pmtest::field;

TEST(PortsFile, LoopbackChannelIsAPortOnlyWithTheGpsPackage) {
  struct Row {
    const char* what;
    const char* packages;  // nullptr: no package list at all
    bool loopbackIsPort;
  };
  const Row rows[] = {
      {"no package list", nullptr, false},
      {"other packages", "ppp\ngpsd 1.2\n# gps\n", false},
      {"gps installed", "ppp\ngps 7.1\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Env env;
    ASSERT_TRUE(env.setUp({"ttyS0", "wwan0mhi_LOOPBACK"})) << env.why;
    if (r.packages) pmtest::writeText(env.root + "/zelu/etc/packages", r.packages);
    ASSERT_TRUE(env.startPortman()) << env.why;
    std::string count = field(env.zcon({"52,1", "getcount"}), "STD_COUNT u32");
    EXPECT_EQ(count, r.loopbackIsPort ? "2" : "1");
    std::string list = env.zcon({"52,1", "getall"});
    EXPECT_NE(list.find(env.dev("ttyS0")), std::string::npos) << list;
    EXPECT_EQ(list.find("mhi_LOOPBACK") != std::string::npos, r.loopbackIsPort) << list;
  }
}

}  // namespace
