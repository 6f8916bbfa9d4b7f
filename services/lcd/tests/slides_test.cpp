// The slide table (handler 2): six default slides that can be changed but
// not added or removed, and never all disabled.
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::PanelEnv;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

TEST(Slides, DefaultsAndRefusals) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  PanelEnv env;
  ASSERT_TRUE(env.start()) << env.log();
  std::string all = env.zcon("--limit 100 167,2 getall");
  for (const char* name : {"Aggregate traffic", "Aggregate packets", "Resources", "System", "Health", "Date & time"})
    EXPECT_TRUE(has(all, name)) << all;
  EXPECT_EQ(lcdtest::countOf(all, "STD_ID u32"), 6u) << all;
  struct Case {
    std::string args;
    const char* want;  // null: accepted
  } cases[] = {
      {"167,2 addobj str:201=extra", "ERR_NOTIMP"},
      {"167,2 removeobj STD_ID=3", "ERR_NOTIMP"},
      {"167,2 setobj STD_ID=1 STD_DISABLED=true", nullptr},
      {"167,2 setobj STD_ID=2 STD_DISABLED=true u32:202=30", nullptr},
      {"167,2 setobj STD_ID=3 STD_DISABLED=true", nullptr},
      {"167,2 setobj STD_ID=4 STD_DISABLED=true", nullptr},
      {"167,2 setobj STD_ID=5 STD_DISABLED=true", nullptr},
      {"167,2 setobj STD_ID=6 STD_DISABLED=true", "cannot disable all screens"},
      {"167,2 setobj STD_ID=1 STD_DISABLED=false", nullptr},
      {"167,2 setobj STD_ID=6 STD_DISABLED=true 'str:201=Clock'", nullptr},
  };
  // The cases run in order against one running panel, so each starts from the state the earlier
  // ones left. Slides 1 to 5 are switched off one by one, which makes 6 the last enabled slide and
  // its disabling a refusal. Once slide 1 is back on, the same change to slide 6 goes through.
  for (const Case& c : cases) {
    std::string r = env.zcon(c.args);
    if (c.want)
      EXPECT_TRUE(has(r, c.want)) << c.args << ": " << r;
    else
      EXPECT_FALSE(has(r, "ERRNO")) << c.args << ": " << r;
  }
  // Id 202 is printed in hex as 0xca. The 30 was sent in the same request that disabled slide 2,
  // so both fields of one setobj must be stored.
  std::string two = env.zcon("167,2 getobj STD_ID=2");
  EXPECT_TRUE(has(two, "0xca u32 = 30")) << two;
  // The new name came with the accepted request that disabled slide 6, so a disabled slide can
  // still be read and keeps its changes.
  EXPECT_TRUE(has(env.zcon("167,2 getobj STD_ID=6"), "Clock"));
}
