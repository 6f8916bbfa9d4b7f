// The interface table learned from the network service: netstub over the
// kernel of the test's network namespace (veth interfaces of type 1) with
// fixture records for what the kernel cannot show (a wireless interface).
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

TEST(Interfaces, LearnedFromTheNetworkServiceAndSampled) {
  if (!netns::isRoot()) GTEST_SKIP() << "needs root";
  netns::Namespace ns;
  ASSERT_TRUE(ns.start());
  std::string ip = netns::findProgram("ip");
  ASSERT_TRUE(ns.in({ip, "link", "add", "ether1", "type", "veth", "peer", "name", "ether2"}));
  ASSERT_TRUE(ns.in({ip, "link", "set", "ether1", "up"}));
  ASSERT_TRUE(ns.in({ip, "link", "set", "ether2", "up"}));
  PanelEnv env;
  std::string fixture = env.root() + "/net.json";
  lcdtest::writeText(fixture,
                     "[{\"u32:0x10001\": 35, \"str:0x10005\": \"wlan1\", \"str:0x10006\": \"wlan1\", "
                     "\"u32:0x10003\": 1281, \"bool:2000\": true, \"u32:2002\": 6, \"str:2003\": \"HomeNet\", "
                     "\"u32:2074\": 5, \"u32:2075\": 104, \"u32:2225\": 20, \"u32:2260\": 3, \"u32:2261\": 1, "
                     "\"u32:3100\": 4294967226, \"u32:3105\": 1, \"u32:3140\": 2},"
                     "{\"u32:0x10001\": 1, \"str:0x10006\": \"sfp1\", \"u32:1101\": 2, \"u32:1102\": 3, "
                     "\"u32:1051\": 2}]");
  Child net;
  std::vector<std::string> e = env.env();
  ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n",
                         lcdtest::bin("netstub"), "--fixture", fixture},
                        env.root() + "/netstub.out", e, false));
  ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0; }, 15000));
  PanelOptions o;
  o.netns = ns.holder();
  ASSERT_TRUE(env.start(o)) << env.log();
  // Both veth ends, the fixture's Ethernet and its wireless interface.
  ASSERT_TRUE(env.waitLog("Traffic: add id: ", 15000, 4)) << env.log() << net.output();
  std::string all = env.zcon("--limit 100 167,3 getall");
  // Types: 1 for Ethernet, 35 + 0x40000000 for the bound wireless one.
  EXPECT_EQ(lcdtest::countOf(all, "0x131 u32 = 1\n"), 3u) << all;
  EXPECT_EQ(lcdtest::countOf(all, "0x131 u32 = 1073741859"), 1u) << all;
  // The wireless interface makes page 8 a refusal of its own kind no more.
  EXPECT_FALSE(has(env.zcon("167,1 3 u32:1=8"), "no wireless interface"));
  // The kernel's links have their index; sampling runs without complaint.
  EXPECT_TRUE(has(env.log(), "Traffic: add id: "));
  EXPECT_FALSE(has(env.log(), "Traffic: netlink send failed"));
  net.stop();
}
