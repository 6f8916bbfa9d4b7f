// The UPnP program end to end: its two tables and the settings through the
// console client, the service switch, the interface runtime fed by the
// scripted network service, and what survives a restart.
#include "services/upnp/tests/upnp_env.h"

namespace {

using namespace upnptest;

class ProcessTest : public UpnpEnv {
 protected:
  std::string desc(int* rc = nullptr) { return curl({url("/gateway_description.xml")}, rc); }
  size_t lines(const std::string& text) { return countOf(router_.log(), text); }
};

TEST_F(ProcessTest, InterfaceTableChecks) {
  startStandard();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  };
  std::string lan = std::to_string(lanDev_), wan = std::to_string(wanDev_);
  int dyn = router_.addObj({"162,0", "add", "u32:1=99", "u32:2=2", "STD_DYNAMIC=true"});
  ASSERT_GE(dyn, 0);
  std::string dynId = std::to_string(dyn), wanCfg = std::to_string(wanCfg_);
  const Case cases[] = {
      {"second object, same interface", {"162,0", "add", "u32:1=" + lan, "u32:2=2"}, "already have this interface"},
      {"set onto another's interface", {"162,0", "setobj", "STD_ID=" + wanCfg, "u32:1=" + lan}, "already have this interface"},
      {"edit a dynamic object", {"162,0", "setobj", "STD_ID=" + dynId, "u32:2=1"}, "cannot change dynamic"},
      {"make an object dynamic", {"162,0", "setobj", "STD_ID=" + wanCfg, "STD_DYNAMIC=true"}, "cannot change dynamic"},
      {"set its own interface again", {"162,0", "setobj", "STD_ID=" + wanCfg, "u32:1=" + wan}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    std::string out = router_.zcon(c.args, &rc);
    if (c.error) {
      EXPECT_NE(out.find(c.error), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("SYS_ERRNO"), std::string::npos) << out;
    }
  }
  // The refused changes left the table as it was.
  std::string all = router_.zcon({"162,0", "getall"});
  EXPECT_EQ(countOf(all, "STD_ID u32"), 3u) << all;

  // The dynamic object is neither stored nor restored; the others are.
  router_.upnp().stop();
  ASSERT_TRUE(router_.startUpnp()) << router_.log();
  all = router_.zcon({"162,0", "getall"});
  EXPECT_EQ(countOf(all, "STD_ID u32"), 2u) << all;
  EXPECT_EQ(all.find("= 99"), std::string::npos) << all;
}

TEST_F(ProcessTest, SettingsUndoAndRestart) {
  startStandard();
  std::string got = router_.zcon({"162,0", "get", "u32:0xfe000c=0x20000005"});
  EXPECT_NE(got.find("STD_DEFAULTS msg = {\n  0x1 bool = false\n  0x2 bool = false\n  0x3 bool = true\n}"),
            std::string::npos)
      << got;
  EXPECT_EQ(countOf(router_.zcon({"162,0", "get"}), "STD_DEFAULTS"), 0u);

  // The same values again: nothing restarts.
  size_t enables = lines("enable\n"), stops = lines("stop int:");
  ASSERT_TRUE(router_.zconOk({"162,0", "set", "bool:1=true", "bool:3=true"}));
  ASSERT_TRUE(router_.zconOk({"162,0", "set"}));
  EXPECT_EQ(lines("enable\n"), enables);
  EXPECT_EQ(lines("stop int:"), stops);

  // A change passes through off and back on.
  ASSERT_TRUE(router_.zconOk({"162,0", "set", "bool:3=false"}));
  ASSERT_TRUE(router_.waitLog("stop int: bridge-lan"));
  ASSERT_TRUE(waitFor([&] { return lines("start int: bridge-lan") == 2; }, 10000)) << router_.log();
  EXPECT_EQ(lines("enable\n"), enables + 1);

  // The settings survive a restart and are in effect at once.
  router_.upnp().stop();
  ASSERT_TRUE(router_.startUpnp()) << router_.log();
  got = router_.zcon({"162,0", "get"});
  EXPECT_NE(got.find("0x1 bool = true"), std::string::npos) << got;
  EXPECT_NE(got.find("0x3 bool = false"), std::string::npos) << got;
  ASSERT_TRUE(router_.waitLog("start int: bridge-lan 10.77.0.1")) << router_.log();
  int rc = -1;
  EXPECT_NE(desc(&rc).find("<URLBase>http://10.77.0.1:2828</URLBase>"), std::string::npos);

  // Off: the interface stops and the listener is gone.
  ASSERT_TRUE(router_.zconOk({"162,0", "set", "bool:1=false"}));
  ASSERT_TRUE(router_.waitLog("stop int: bridge-lan"));
  desc(&rc);
  EXPECT_NE(rc, 0) << "nothing listens while the service is off";
}

TEST_F(ProcessTest, MediaServerTurnsServiceOn) {
  lanDev_ = router_.deviceId(kLanIf);
  ASSERT_GE(lanDev_, 0);
  ASSERT_GE(router_.addressId(kRouterLan, unsigned(lanDev_)), 0);
  ASSERT_TRUE(router_.startUpnp()) << router_.log();
  EXPECT_EQ(lines("enable\n"), 0u);

  std::string lan = std::to_string(lanDev_);
  ASSERT_TRUE(netns::runWait({"/bin/mkdir", "-p", router_.path("/flash/rw/disk/media")}));
  int ms = router_.addObj({"162,1", "add", "u32:1=" + lan, "str:4=media"});
  ASSERT_GE(ms, 0);
  ASSERT_TRUE(router_.waitLog("enable\n")) << router_.log();
  ASSERT_TRUE(router_.waitLog("start int: bridge-lan")) << router_.log();
  std::string obj;
  EXPECT_TRUE(waitFor(
      [&] {
        obj = router_.zcon({"162,1", "getobj", "STD_ID=" + std::to_string(ms)});
        return obj.find("0x7 str = \"Running\"") != std::string::npos;
      },
      5000))
      << obj;
  EXPECT_NE(obj.find("Belvanti Home Media Server"), std::string::npos) << obj;
  // The gateway is off: its description is not served on this interface,
  // which has no interface config.
  EXPECT_NE(curl({"-i", url("/gateway_description.xml")}).find("404"), std::string::npos);

  ASSERT_TRUE(router_.zconOk({"162,1", "remove", "STD_ID=" + std::to_string(ms)}));
  ASSERT_TRUE(router_.waitLog("disable\n")) << router_.log();
  EXPECT_TRUE(router_.waitLog("stop int: bridge-lan")) << router_.log();
}

TEST_F(ProcessTest, AddressesFollowTheMirror) {
  startStandard();
  // A second address on the LAN device, then the first one goes: the
  // interface moves to the one left. The router keeps 10.77.0.1 on lo,
  // which netstub does not publish, and the subnet's route, so the address
  // stays reachable after the mirror lost it.
  std::string ip = netns::findProgram("ip");
  ASSERT_TRUE(netns::runWait({ip, "addr", "add", "10.77.0.1/32", "dev", "lo"}));
  ASSERT_TRUE(netns::runWait({ip, "route", "add", "10.77.0.0/24", "dev", kLanIf, "metric", "100"}));
  ASSERT_TRUE(netns::runWait({ip, "addr", "add", "10.77.0.5/24", "dev", kLanIf}));
  int second = router_.addressId("10.77.0.5", unsigned(lanDev_));
  ASSERT_GE(second, 0);
  ASSERT_GE(router_.addressId(kRouterLan, unsigned(lanDev_)), 0);
  ASSERT_TRUE(netns::runWait({ip, "addr", "del", "10.77.0.1/24", "dev", kLanIf}));
  ASSERT_TRUE(router_.waitLog("start int: bridge-lan 10.77.0.5")) << router_.log();
  std::string d = curl({"http://10.77.0.5:2828/gateway_description.xml"});
  EXPECT_NE(d.find("<URLBase>http://10.77.0.5:2828</URLBase>"), std::string::npos) << d;

  // A forced address is never replaced by the mirror's.
  ASSERT_TRUE(router_.zconOk({"162,0", "setobj", "STD_ID=" + std::to_string(lanCfg_), "bool:3=true",
                              "ip:4=10.77.0.1"}));
  ASSERT_TRUE(router_.waitLog("start int: bridge-lan 10.77.0.1")) << router_.log();
  ASSERT_TRUE(netns::runWait({ip, "addr", "del", "10.77.0.5/24", "dev", kLanIf}));
  ASSERT_TRUE(router_.waitLog("Gateway: update dev: " + std::to_string(lanDev_)));
  usleep(300000);
  std::string log = router_.log();
  EXPECT_EQ(log.find("ip: 0.0.0.0", log.rfind("start int: bridge-lan 10.77.0.1")), std::string::npos) << log;
  d = curl({url("/gateway_description.xml")});
  EXPECT_NE(d.find("<URLBase>http://10.77.0.1:2828</URLBase>"), std::string::npos) << d;

  // A device whose flags lose a running bit (its peer goes down: no
  // carrier) restarts the interface.
  size_t starts = lines("start int: bridge-lan");
  ASSERT_TRUE(lan_.in({ip, "link", "set", "ulan1", "down"}));
  ASSERT_TRUE(router_.waitLog("running: 0")) << router_.log();
  EXPECT_TRUE(waitFor([&] { return lines("start int: bridge-lan") == starts + 1; }, 5000)) << router_.log();
}

}  // namespace
