// The wireless information page (page 8) against netstub (the wireless
// interface) and faketable (the wireless service's security profiles):
// the WPA2 key shows as "********" until the PIN is entered on the page,
// and never in read-only mode. Frames are compared with the independent
// renderer (golden/render.py).
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/info_page_fixture.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::readText;
using lcdtest::waitFor;

namespace {

class WirelessInfoPage : public lcdtest::InfoPageFixture {
 protected:
  WirelessInfoPage()
      : InfoPageFixture(
            "[{\"u32:0x10001\": 35, \"str:0x10005\": \"wlan1\", \"str:0x10006\": \"wlan1\", "
            "\"u32:0x10003\": 1281, \"bool:2000\": true, \"u32:2002\": 6, \"str:2003\": \"HomeNet\", "
            "\"u32:2074\": 5, \"u32:2075\": 104, \"u32:2225\": 20, \"u32:2260\": 3, \"u32:2261\": 1, "
            "\"u32:3100\": 102, \"u32:3105\": 1, \"u32:3140\": 2}]",
            "wireless", "lcd-golden-", 1) {}

  void openPage() {
    size_t n = lcdtest::countOf(env.log(), "Controller: wireless info init");
    ASSERT_EQ(env.zcon("167,1 3 u32:1=8").find("ERRNO"), std::string::npos) << env.log();
    ASSERT_TRUE(env.waitLog("Controller: wireless info init", 15000, n + 1)) << env.log();
  }

};

TEST_F(WirelessInfoPage, KeyHiddenUntilThePinIsEnteredOnThePage) {
  ASSERT_TRUE(start("")) << env.log();
  std::string hidden = expected("SSID HomeNet WPA2 '********'", "hidden");
  std::string shown = expected("SSID HomeNet WPA2 wpa2-secret-2", "shown");
  openPage();
  expectShown(hidden, "hidden");
  env.settledFrame();
  // A tap on the table asks for the PIN; a wrong one shows nothing.
  ASSERT_TRUE(env.gesture("tap 80 64"));
  ASSERT_TRUE(env.waitLog("Controller: numpad init")) << env.log();
  env.settledFrame();
  for (const char* t : {"tap 61 69", "tap 61 69", "tap 61 69", "tap 61 69", "tap 135 32"}) ASSERT_TRUE(env.gesture(t));
  ASSERT_TRUE(env.waitLog("PinAuthentication: wrong pin")) << env.log();
  for (const char* t : {"tap 61 69", "tap 61 106", "tap 98 69", "tap 135 69", "tap 135 32"}) ASSERT_TRUE(env.gesture(t));
  expectShown(shown, "shown");
  env.settledFrame();
  // Leaving the page forgets the PIN: the next visit hides the key again.
  size_t menus = lcdtest::countOf(env.log(), "Controller: main menu init");
  ASSERT_TRUE(env.gesture("tap 80 3"));
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 15000, menus + 1)) << env.log();
  openPage();
  expectShown(hidden, "hidden");
  EXPECT_EQ(env.log().find("wpa2-secret-2"), std::string::npos);
}

TEST_F(WirelessInfoPage, ReadOnlyModeNeverShowsTheKey) {
  ASSERT_TRUE(start("bool:105=true")) << env.log();
  std::string hidden = expected("SSID HomeNet WPA2 '********'", "hidden");
  openPage();
  expectShown(hidden, "hidden");
  env.settledFrame();
  // The table asks for no PIN: the tap closes the page like any other.
  size_t menus = lcdtest::countOf(env.log(), "Controller: main menu init");
  ASSERT_TRUE(env.gesture("tap 80 64"));
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 15000, menus + 1)) << env.log();
  EXPECT_EQ(env.log().find("Controller: numpad init"), std::string::npos) << env.log();
}

}  // namespace
