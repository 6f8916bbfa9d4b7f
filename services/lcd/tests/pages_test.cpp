// The page table (handler 4) end to end: default pages from the interfaces
// that netstub describes, and the table's refusals.
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::waitFor;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

TEST(Pages, DefaultPagesAndRefusals) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  netns::Namespace ns;
  ASSERT_TRUE(ns.start());
  PanelEnv env;
  // 25 Ethernet interfaces and one virtual (kind 17) that no page gets.
  std::string fixture = "[";
  // Each of these objects ends in a comma; the wlan1 object appended after the loop has none and
  // closes the JSON array.
  for (int i = 1; i <= 25; ++i)
    fixture += "{\"u32:0x10001\": 1, \"str:0x10006\": \"ether" + std::to_string(i) + "\"},";
  fixture += "{\"u32:0x10001\": 35, \"str:0x10006\": \"wlan1\", \"bool:2000\": true}]";
  lcdtest::writeText(env.root() + "/net.json", fixture);
  Child net;
  // nsenter puts netstub into the network namespace that ns holds open; the panel is given the
  // same one through o.netns.
  ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n",
                         lcdtest::bin("netstub"), "--fixture", env.root() + "/net.json"},
                        env.root() + "/netstub.out", env.env(), false));
  // The panel is started only once service 20 has its socket, since the default pages are built
  // from what that service reports.
  ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0; }, 15000));
  PanelOptions o;
  o.netns = ns.holder();
  ASSERT_TRUE(env.start(o)) << env.log();
  ASSERT_TRUE(env.waitLog("Page: default pages added", 20000)) << env.log();
  std::string all = env.zcon("--limit 100 167,4 getall");
  // Each page prints one STD_ID line, so counting them counts the pages. All three must also carry
  // the default flag.
  EXPECT_EQ(lcdtest::countOf(all, "STD_ID u32"), 3u) << all;
  EXPECT_EQ(lcdtest::countOf(all, "STD_DEFAULT bool = true"), 3u) << all;
  // The ids of the first Ethernet interface and the wireless one.
  std::string ifs = env.zcon("--limit 100 167,3 getall");
  size_t at = ifs.find("STD_ID u32 = ");
  ASSERT_NE(at, std::string::npos) << ifs;
  // The mark "STD_ID u32 = " is 13 characters long, so the id runs from at + 13 to the end of the
  // line. With at = 0 and the newline at 14, the length is 14 - 0 - 13 = 1 digit.
  std::string first = ifs.substr(at + 13, ifs.find('\n', at) - at - 13);
  struct Case {
    std::string args;
    const char* want;  // null: accepted
  } cases[] = {
      {"167,4 add 'u32[]:401='", "no interfaces set"},
      {"167,4 add 'u32[]:401=" + first + "," + first + "," + first + "," + first + "," + first + "," + first +
           "," + first + "," + first + "," + first + "," + first + "," + first + "," + first + "," + first + "'",
       "can not add more interfaces"},
      {"167,4 add 'u32[]:401=77'", "interface not found"},
      {"167,4 add 'u32[]:401=" + first + "'", nullptr},
      {"167,4 add 'u32[]:401=" + first + "'", nullptr},
      {"167,4 add 'u32[]:401=" + first + "'", "can not add more pages"},
      {"167,4 setobj STD_ID=1 'u32[]:401='", "no interfaces set"},
      {"167,4 setobj STD_ID=1 'u32[]:401=" + first + "'", nullptr},
  };
  // The order matters, because the cases share one table. Three default pages plus the two
  // accepted adds make five, so the same add is refused the third time. The setobj cases then
  // change page 1, which still exists.
  for (const Case& c : cases) {
    std::string r = env.zcon(c.args);
    if (c.want)
      EXPECT_TRUE(has(r, c.want)) << c.args << ": " << r;
    else
      EXPECT_FALSE(has(r, "ERRNO")) << c.args << ": " << r;
  }
  // Pages 1 to 4 go first, which leaves page 5 as the only one, and its removal must be refused.
  for (int id = 1; id <= 4; ++id) env.zcon("167,4 remove STD_ID=" + std::to_string(id));
  std::string r = env.zcon("167,4 remove STD_ID=5");
  EXPECT_TRUE(has(r, "can not remove last page")) << r;
  // A page change while the panel is switched off is refused.
  env.zcon("167,1 set STD_DISABLED=true");
  // The same interface list was accepted above and page 5 is still there, so the switched-off
  // panel is what makes the difference.
  r = env.zcon("167,4 setobj STD_ID=5 'u32[]:401=" + first + "'");
  EXPECT_TRUE(has(r, "lcd is disabled")) << r;
  net.stop();
}
