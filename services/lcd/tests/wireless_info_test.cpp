// The wireless information page (page 8) against netstub (the wireless
// interface) and faketable (the wireless service's security profiles):
// the WPA2 key shows as "********" until the PIN is entered on the page,
// and never in read-only mode. Frames are compared with the independent
// renderer (golden/render.py).
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::readText;
using lcdtest::waitFor;

namespace {

class WirelessInfoPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    int rc = 0;
    lcdtest::run(lcdtest::python() + " -c 'import PIL' 2>/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "no python3-pil";
    ASSERT_TRUE(ns.start());
    std::string fixture = env.root() + "/net.json";
    lcdtest::writeText(fixture,
                       "[{\"u32:0x10001\": 35, \"str:0x10005\": \"wlan1\", \"str:0x10006\": \"wlan1\", "
                       "\"u32:0x10003\": 1281, \"bool:2000\": true, \"u32:2002\": 6, \"str:2003\": \"HomeNet\", "
                       "\"u32:2074\": 5, \"u32:2075\": 104, \"u32:2225\": 20, \"u32:2260\": 3, \"u32:2261\": 1, "
                       "\"u32:3100\": 102, \"u32:3105\": 1, \"u32:3140\": 2}]");
    ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n",
                           lcdtest::bin("netstub"), "--fixture", fixture},
                          env.root() + "/netstub.out", env.env(), false));
    std::string profiles = env.root() + "/wireless.json";
    lcdtest::writeText(profiles,
                       "{\"service\": 88, \"tables\": [{\"handler\": 14, \"objects\": ["
                       "{\"id\": 20, \"u32:3\": 3, \"u32:20\": 3, \"str:4\": \"wpa-secret-1\", "
                       "\"str:21\": \"wpa2-secret-2\"}]}]}");
    ASSERT_TRUE(wifi.start({lcdtest::bin("faketable"), "--fixture", profiles}, env.root() + "/wifi.out", env.env(),
                           false));
    ASSERT_TRUE(waitFor([&] {
      return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0 &&
             access(env.path("/ram/zlbus/88").c_str(), F_OK) == 0;
    }, 15000));
  }
  void TearDown() override {
    env.stopAll();
    net.stop();
    wifi.stop();
  }

  bool start(const std::string& config) {
    PanelOptions o;
    o.netns = ns.holder();
    o.config = config;
    return env.start(o) && env.waitLog("Traffic: add id: ", 15000, 1);
  }

  // The expected frame with these rows; empty on failure.
  std::string expected(const std::string& rows, const std::string& name) {
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string raw = env.root() + "/want-" + name + ".raw";
    int rc = 0;
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' wireless '" + raw + "' '" + env.root() + "/want-" +
                                       name + ".png' " + rows + " 2>&1",
                                   &rc);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? readText(raw) : std::string();
  }

  // Waits for the shown frame to be `want`; on failure writes a diff picture.
  void expectShown(const std::string& want, const std::string& name) {
    ASSERT_EQ(want.size(), 61440u);
    if (waitFor([&] { return env.latestRaw() == want; }, 15000)) return;
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string got = env.root() + "/got-" + name + ".raw";
    lcdtest::writeText(got, env.latestRaw());
    std::string diffPng = std::string(OMB_BUILD_DIR) + "/lcd-golden-" + name + "-diff.png";
    std::string n = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/diff.py' '" + env.root() +
                                 "/want-" + name + ".raw' '" + got + "' '" + diffPng + "' 2>&1");
    ADD_FAILURE() << name << ": " << n << " pixels differ; see " << diffPng;
  }

  void openPage() {
    size_t n = lcdtest::countOf(env.log(), "Controller: wireless info init");
    ASSERT_EQ(env.zcon("167,1 3 u32:1=8").find("ERRNO"), std::string::npos) << env.log();
    ASSERT_TRUE(env.waitLog("Controller: wireless info init", 15000, n + 1)) << env.log();
  }

  netns::Namespace ns;
  PanelEnv env;
  Child net, wifi;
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
