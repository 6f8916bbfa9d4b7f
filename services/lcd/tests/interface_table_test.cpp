// Handler 3 end to end, against netstub over the test's own network
// namespace (two veth ends of type 1) plus fixture records of one Ethernet
// port and one wireless interface: its commands, the refusals of its table
// checks, the network service's notices and the interface details.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::waitFor;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class InterfaceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ns.start());
    ip = netns::findProgram("ip");
    ASSERT_TRUE(ns.in({ip, "link", "add", "ether1", "type", "veth", "peer", "name", "ether2"}));
    ASSERT_TRUE(ns.in({ip, "link", "set", "ether1", "up"}));
    ASSERT_TRUE(ns.in({ip, "link", "set", "ether2", "up"}));
    std::string fixture = env.root() + "/net.json";
    lcdtest::writeText(fixture,
                       "[{\"u32:0x10001\": 35, \"str:0x10006\": \"wlan1\", \"u32:0x10003\": 1281, "
                       "\"u32:2002\": 6, \"str:2003\": \"HomeNet\", \"u32:2074\": 5, \"u32:2075\": 104, "
                       "\"u32:2225\": 20, \"u32:2260\": 3, \"u32:2261\": 1, \"u32:3100\": 4294967226},"
                       "{\"u32:0x10001\": 1, \"str:0x10006\": \"sfp1\", \"u32:1101\": 2, \"u32:1102\": 3, "
                       "\"u32:1051\": 2}]");
    ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n",
                           lcdtest::bin("netstub"), "--fixture", fixture},
                          env.root() + "/netstub.out", env.env(), false));
    ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0; }, 15000));
    PanelOptions o;
    o.netns = ns.holder();
    ASSERT_TRUE(env.start(o)) << env.log();
    ASSERT_TRUE(env.waitLog("Traffic: add id: ", 15000, 4)) << env.log() << net.output();
  }
  void TearDown() override {
    env.stopAll();
    net.stop();
  }

  // The id the network service gave the interface of that name.
  std::string idOf(const std::string& name) {
    std::string all = env.zcon("--limit 100 20,0 getall");
    size_t at = all.find("\"" + name + "\"");
    if (at == std::string::npos) return "";
    // Records are printed apart by an empty line.
    size_t begin = all.rfind("\n\n", at), end = all.find("\n\n", at);
    std::string rec = all.substr(begin == std::string::npos ? 0 : begin, end == std::string::npos ? std::string::npos : end - begin);
    size_t id = rec.find("STD_ID u32 = ");
    if (id == std::string::npos) return "";
    return rec.substr(id + 13, rec.find('\n', id) - id - 13);
  }
  // The panel's record of an interface.
  std::string record(const std::string& id) { return env.zcon("167,3 getobj STD_ID=" + id); }
  bool isDefault(const std::string& id) { return has(record(id), "0x130 bool = true"); }

  netns::Namespace ns;
  std::string ip;
  PanelEnv env;
  Child net;
};

TEST_F(InterfaceTable, WirelessDetailsAndTheDefaultWirelessInterface) {
  std::string wlan = idOf("wlan1"), eth = idOf("ether1");
  ASSERT_FALSE(wlan.empty()) << env.zcon("--limit 100 20,0 getall");
  // Mode 5, width 104 and two chains: 2 x 433.3 Mbit/s.
  EXPECT_TRUE(env.waitLog("InterfaceInfo: wlan1: max wifi speed: 866600000")) << env.log();
  // The only wireless interface of the first listing became the default.
  EXPECT_TRUE(waitFor([&] { return isDefault(wlan); }, 10000)) << record(wlan);
  EXPECT_FALSE(isDefault(eth));

  struct Case {
    std::string args, refusal;
  } cases[] = {
      {"167,3 2 STD_ID=" + eth, "not a wireless interface"},
      {"167,3 2 STD_ID=4000", "cannot set as default interface, not added"},
      {"167,3 1 STD_ID=4000", "cannot show interface, not added"},
  };
  for (const Case& c : cases) EXPECT_TRUE(has(env.zcon(c.args), c.refusal)) << c.args;
  EXPECT_TRUE(isDefault(wlan));
  EXPECT_FALSE(has(env.zcon("167,3 2 STD_ID=" + wlan), "ERRNO"));
}

TEST_F(InterfaceTable, ShowCommandMovesTheSingleInterfacePage) {
  std::string a = idOf("ether1"), b = idOf("ether2");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(has(env.zcon("167,1 3 u32:1=3"), "ERRNO"));
  ASSERT_TRUE(env.waitLog("Controller: single interface init")) << env.log();
  std::string shown = env.zcon("167,1 get");
  for (const std::string& id : {a, b}) {
    if (has(shown, "0x66 u32 = " + id + "\n")) continue;
    EXPECT_FALSE(has(env.zcon("167,3 1 STD_ID=" + id), "ERRNO"));
    EXPECT_TRUE(env.waitLog("SingleInterface: Changing interface to: " + id)) << env.log();
    EXPECT_TRUE(waitFor([&] { return has(env.zcon("167,1 get"), "0x66 u32 = " + id + "\n"); }, 10000));
    EXPECT_TRUE(has(record(id), "0x12f bool = true")) << record(id);
  }
}

TEST_F(InterfaceTable, ChecksRefuseBeforeAnythingChanges) {
  std::string eth = idOf("ether1");
  // Ten entries that are neither Ethernet nor plain wireless; the eleventh
  // is refused.
  std::vector<std::string> added;
  for (int i = 0; i < 10; ++i) {
    std::string r = env.zcon("167,3 add u32:305=6");
    ASSERT_FALSE(has(r, "ERRNO")) << i << r;
    size_t at = r.find("STD_ID u32 = ");
    ASSERT_NE(at, std::string::npos) << r;
    added.push_back(r.substr(at + 13, r.find('\n', at) - at - 13));
  }
  EXPECT_TRUE(has(env.zcon("167,3 add u32:305=6"), "cannot add more interfaces"));
  struct Case {
    std::string args, refusal;
  } cases[] = {
      {"167,3 remove STD_ID=" + eth, "cannot remove interface"},
      {"167,3 setobj STD_ID=" + added[0] + " u64:302=1000", ""},
      {"167,3 setobj STD_ID=" + added[0] + " u64:302=0", "cannot determine max speed"},
      {"167,3 setobj STD_ID=" + eth + " u64:302=0", ""},
  };
  for (const Case& c : cases) {
    std::string r = env.zcon(c.args);
    if (c.refusal.empty())
      EXPECT_FALSE(has(r, "ERRNO")) << c.args << r;
    else
      EXPECT_TRUE(has(r, c.refusal)) << c.args << r;
  }
  // The refused speed change left the stored value as it was.
  EXPECT_TRUE(has(record(added[0]), "0x12e u64 = 1000")) << record(added[0]);
  // A virtual entry goes; the others stay.
  EXPECT_FALSE(has(env.zcon("167,3 remove STD_ID=" + added[9]), "ERRNO"));
  EXPECT_TRUE(env.waitLog("Interface: " + added[9] + " removed!")) << env.log();

  // Disable every entry but one: the last is refused, and a removal with
  // all others disabled as well.
  std::string all = env.zcon("--limit 100 167,3 getall");
  std::vector<std::string> ids;
  for (size_t at = all.find("STD_ID u32 = "); at != std::string::npos; at = all.find("STD_ID u32 = ", at + 1))
    ids.push_back(all.substr(at + 13, all.find('\n', at) - at - 13));
  ASSERT_GE(ids.size(), 5u) << all;
  std::string last = added[0];
  for (const std::string& id : ids) {
    if (id == last) continue;
    ASSERT_FALSE(has(env.zcon("167,3 setobj STD_ID=" + id + " STD_DISABLED=true"), "ERRNO")) << id;
  }
  EXPECT_TRUE(has(env.zcon("167,3 setobj STD_ID=" + last + " STD_DISABLED=true"), "cannot disable all interfaces"));
  EXPECT_FALSE(has(record(last), "STD_DISABLED bool = true")) << record(last);
  EXPECT_TRUE(has(env.zcon("167,3 remove STD_ID=" + last), "all other interfaces are disabled"));
  // With one other entry enabled a virtual entry may go.
  ASSERT_FALSE(has(env.zcon("167,3 setobj STD_ID=" + added[1] + " STD_DISABLED=false"), "ERRNO"));
  EXPECT_FALSE(has(env.zcon("167,3 remove STD_ID=" + last), "ERRNO"));
}

TEST_F(InterfaceTable, NetworkNoticesAddAndResetInterfaces) {
  std::string old = idOf("ether1");
  ASSERT_TRUE(ns.in({ip, "link", "add", "ether3", "type", "veth", "peer", "name", "ether4"}));
  ASSERT_TRUE(env.waitLog("Traffic: add id: ", 15000, 6)) << env.log() << net.output();
  std::string added = idOf("ether3");
  ASSERT_FALSE(added.empty());
  EXPECT_TRUE(has(record(added), "STD_INVALID bool = false")) << record(added);
  ASSERT_TRUE(ns.in({ip, "link", "del", "ether3"}));
  EXPECT_TRUE(env.waitLog("Interface: " + added + " removed!")) << env.log();
  // The stored entry stays, not described any more.
  EXPECT_TRUE(waitFor([&] { return has(record(added), "STD_INVALID bool = true"); }, 10000)) << record(added);
  EXPECT_FALSE(has(env.log(), "Interface: " + old + " removed!"));
}

// With the panel switched off the program does not read the interfaces;
// at start it still asks the network service for the type of every stored
// entry that has none and stores it.
TEST_F(InterfaceTable, TypesOfStoredEntriesAreLearnedWhileThePanelIsOff) {
  std::string eth = idOf("ether1"), wlan = idOf("wlan1");
  ASSERT_FALSE(eth.empty());
  for (const std::string& id : {eth, wlan})
    ASSERT_FALSE(has(env.zcon("167,3 setobj STD_ID=" + id + " u32:305=0"), "ERRNO")) << id;
  ASSERT_FALSE(has(env.zcon("167,1 set STD_DISABLED=true"), "ERRNO"));
  ASSERT_TRUE(env.waitLog("Controller: lcd disabled!")) << env.log();
  env.lcd.stop();
  PanelOptions o;
  o.netns = ns.holder();
  ASSERT_TRUE(env.startLcd(o)) << env.log();
  EXPECT_TRUE(waitFor([&] { return has(record(eth), "0x131 u32 = 1\n"); }, 15000)) << record(eth);
  // 35 with key 2000 unset: a plain wireless interface.
  EXPECT_TRUE(waitFor([&] { return has(record(wlan), "0x131 u32 = 35\n"); }, 15000)) << record(wlan);
}

}  // namespace
