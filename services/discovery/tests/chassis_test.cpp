// Which interface's MAC becomes the chassis MAC, and when: Ethernet-like
// interfaces (kinds 1, 35, 63) are preferred over every other kind whatever
// their MAC, the lowest MAC wins among equals, and a choice among other kinds
// only is fixed after the longer wait.
#include <chrono>

#include "services/discovery/tests/disc_env.h"

namespace {

using namespace disctest;

class Chassis : public DiscEnv {};

struct Listed {
  unsigned kind;
  const char* mac;
};

TEST_F(Chassis, PreferredKindsThenLowestMac) {
  struct Case {
    const char* name;
    std::vector<Listed> listed;  // in listing order
    const char* chassis;
    bool longWait;
  } cases[] = {
      {"ethernet over a lower bond MAC", {{40, "020000000001"}, {1, "0200000000f0"}}, "02:00:00:00:00:F0", false},
      {"lowest of two ethernets, higher listed first", {{1, "0200000000f0"}, {1, "0200000000a0"}}, "02:00:00:00:00:A0",
       false},
      {"wireless counts as preferred", {{12, "020000000001"}, {35, "0200000000c0"}}, "02:00:00:00:00:C0", false},
      {"other kinds only: lowest, after the long wait", {{12, "0200000000b0"}, {40, "020000000002"}},
       "02:00:00:00:00:02", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    here_.stop();
    here_ = World();
    here_.init(dir_ + "/" + std::to_string(&c - cases), 0);
    ASSERT_TRUE(here_.startServices());
    ASSERT_TRUE(here_.configure("routerA", "SYSID-A"));
    int n = 0;
    for (const Listed& l : c.listed) {
      std::string name = "ether" + std::to_string(++n);
      ASSERT_GE(here_.addInterface(name, "dnsc" + std::to_string(n), 900 + n, l.mac, l.kind), 0);
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(here_.startDiscovery("chassis mac:")) << here_.log();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(here_.log().find(std::string("chassis mac:") + c.chassis + "\n"), std::string::npos) << here_.log();
    EXPECT_EQ(countOf(here_.log(), "chassis mac:"), 1u) << here_.log();
    // Load only delays the choice, so the long wait's lower bound is safe.
    if (c.longWait) {
      EXPECT_GE(waited, std::chrono::milliseconds(4500));
    }
  }
}

}  // namespace
