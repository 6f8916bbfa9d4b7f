// The interface information screen, reached by touch through the interface
// list and the interface menu, against netstub fixture records (an
// Ethernet port and a wireless access point) and faketable (the wireless
// service's security profile). The keys of the profile show as "********"
// until the PIN is entered on the screen, and never in read-only mode.
// Frames are compared with the independent renderer (golden/render.py).
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/interface_details.h"
#include "services/lcd/tests/info_page_fixture.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::readText;
using lcdtest::waitFor;

TEST(InterfaceDetailsText, NegotiationRateAndStatus) {
  struct {
    int64_t v;
    const char* text;
  } negotiation[] = {{0, "incomplete"}, {1, "done"},      {2, "no-negotiation"}, {3, "failed"},
                     {4, "restarted"},  {5, "disabled"},  {6, "not-supported"},  {-1, "not-supported"}};
  for (auto& c : negotiation) EXPECT_STREQ(lcd::negotiationText(c.v), c.text) << c.v;
  struct {
    uint64_t v;
    const char* text;
  } rates[] = {{10000000ull, "10Mbps"},       {100000000ull, "100Mbps"}, {1000000000ull, "1Gbps"},
               {2500000000ull, "2.5Gbps"},    {5000000000ull, "5Gbps"},  {10000000000ull, "10Gbps"},
               {40000000000ull, "unknown"},   {0, "unknown"}};
  for (auto& c : rates) EXPECT_STREQ(lcd::rateText(c.v), c.text) << c.v;
  struct {
    int64_t v;
    const char* text;
  } status[] = {{0, "disabled"},         {1, "searching"},        {2, "connected to ess"},
                {3, "initializing"},     {100, "searching for frequency"}, {101, "radar detecting"},
                {102, "running ap"},     {103, "tikip countermeasures"},   {200, "tarvolk dual slave"},
                {4, "unknown"},          {-1, "unknown"}};
  for (auto& c : status) EXPECT_STREQ(lcd::wirelessStatusText(c.v), c.text) << c.v;
}

namespace {

class InfoScreen : public lcdtest::InfoPageFixture {
 protected:
  InfoScreen()
      : InfoPageFixture(
            "[{\"u32:0x10001\": 1, \"str:0x10006\": \"sfp1\", \"u32:0x10003\": 1281, "
            "\"raw:1001\": \"0a1b2c3d4e5f\", \"u32:1101\": 1, \"u32:1102\": 4, \"u32:1051\": 3},"
            "{\"u32:0x10001\": 35, \"str:0x10006\": \"wlan1\", \"u32:0x10003\": 1281, "
            "\"u32:2002\": 5, \"str:2003\": \"HomeNet\", \"u32:2225\": 20, \"u32:3100\": 102}]",
            "info", "lcd-golden-info-", 2) {}

  // The list shows the interfaces in id order under "Back" (39 pixels
  // apart): `row` 1 is the first interface. Opens its "Info".
  void openInfo(int row) {
    ASSERT_EQ(env.zcon("167,1 3 u32:1=2").find("ERRNO"), std::string::npos);
    ASSERT_TRUE(env.waitLog("Controller: interface list init")) << env.log();
    env.settledFrame();
    size_t menus = lcdtest::countOf(env.log(), "Controller: menu interface init");
    ASSERT_TRUE(env.gesture("tap 80 " + std::to_string(22 + 39 * row)));
    ASSERT_TRUE(env.waitLog("Controller: menu interface init", 15000, menus + 1)) << env.log();
    env.settledFrame();
    size_t infos = lcdtest::countOf(env.log(), "Controller: menu interface info init");
    ASSERT_TRUE(env.gesture("tap 80 61"));
    ASSERT_TRUE(env.waitLog("Controller: menu interface info init", 15000, infos + 1)) << env.log();
  }

  // The fixture's records come after the kernel's links: the lower id is
  // the Ethernet port.
  std::string portId() {
    std::string all = env.zcon("--limit 100 167,3 getall");
    size_t at = all.find("STD_ID u32 = ");
    return at == std::string::npos ? "" : all.substr(at + 13, all.find('\n', at) - at - 13);
  }

};

const char* const kWirelessHidden =
    "SSID HomeNet status 'running ap' Security 'dynamic keys' WPA '********' WPA2 '********'";

TEST_F(InfoScreen, EthernetRows) {
  ASSERT_TRUE(start("")) << env.log();
  std::string id = portId();
  ASSERT_FALSE(id.empty());
  std::string want = expected("name sfp1 port " + id +
                                  " MAC 0A:1B:2C:3D:4E:5F status link-ok negotiation done rate 2.5Gbps",
                              "ethernet");
  openInfo(1);
  expectShown(want, "ethernet");
}

TEST_F(InfoScreen, WirelessKeysHiddenUntilThePinIsEnteredOnTheScreen) {
  ASSERT_TRUE(start("")) << env.log();
  std::string hidden = expected(kWirelessHidden, "hidden");
  std::string shown = expected(
      "SSID HomeNet status 'running ap' Security 'dynamic keys' WPA wpa-secret-1 WPA2 wpa2-secret-2", "shown");
  openInfo(2);
  expectShown(hidden, "hidden");
  env.settledFrame();
  // A tap on the table asks for the PIN: 5, 8, 6, 0 and the check key.
  ASSERT_TRUE(env.gesture("tap 80 80"));
  ASSERT_TRUE(env.waitLog("Controller: numpad init")) << env.log();
  env.settledFrame();
  for (const char* t : {"tap 61 69", "tap 61 106", "tap 98 69", "tap 135 69", "tap 135 32"}) ASSERT_TRUE(env.gesture(t));
  expectShown(shown, "shown");
  env.settledFrame();
  // Back to the menu and in again: hidden again.
  size_t menus = lcdtest::countOf(env.log(), "Controller: menu interface init");
  ASSERT_TRUE(env.gesture("tap 80 20"));
  ASSERT_TRUE(env.waitLog("Controller: menu interface init", 15000, menus + 1)) << env.log();
  env.settledFrame();
  ASSERT_TRUE(env.gesture("tap 80 61"));
  ASSERT_TRUE(env.waitLog("Controller: menu interface info init", 15000, 2)) << env.log();
  expectShown(hidden, "hidden");
  EXPECT_EQ(env.log().find("secret"), std::string::npos);
}

TEST_F(InfoScreen, ReadOnlyModeNeverShowsTheKeys) {
  ASSERT_TRUE(start("bool:105=true")) << env.log();
  std::string hidden = expected(kWirelessHidden, "hidden");
  openInfo(2);
  expectShown(hidden, "hidden");
  env.settledFrame();
  ASSERT_TRUE(env.gesture("tap 80 80"));
  env.settledFrame();
  EXPECT_EQ(env.log().find("Controller: numpad init"), std::string::npos) << env.log();
  expectShown(hidden, "hidden");
}

}  // namespace
