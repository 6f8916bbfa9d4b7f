// Golden screens: the frames the program sends equal, byte for byte, the
// frames that an independent renderer (golden/render.py, written from the
// pixel and layout rules) draws. A failing case leaves a diff picture
// (expected | differing pixels | got) next to the test's frames.
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::readText;

namespace {

class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
    int rc = 0;
    lcdtest::run(lcdtest::python() + " -c 'import PIL' 2>/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "no python3-pil";
  }

  // Renders the expected frame of `name` and compares it with `got`.
  void expectFrame(const std::string& name, const std::string& got) {
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string want = env.root() + "/want-" + name + ".raw";
    int rc = 0;
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' " + name + " '" + want + "' '" + env.root() +
                                       "/want-" + name + ".png' 2>&1",
                                   &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string expected = readText(want);
    ASSERT_EQ(expected.size(), 61440u);
    ASSERT_EQ(got.size(), 61440u);
    if (expected == got) return;
    std::string gotPath = env.root() + "/got-" + name + ".raw";
    lcdtest::writeText(gotPath, got);
    std::string diffPng = std::string(OMB_BUILD_DIR) + "/lcd-golden-" + name + "-diff.png";
    std::string n = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/diff.py' '" + want + "' '" +
                                 gotPath + "' '" + diffPng + "' 2>&1");
    ADD_FAILURE() << name << ": " << n << " pixels differ; see " << diffPng;
  }

  PanelEnv env;
};

}  // namespace

TEST_F(Golden, MainMenuDark) {
  ASSERT_TRUE(env.start()) << env.log();
  expectFrame("menu-dark", env.settledFrame());
}

TEST_F(Golden, MainMenuLight) {
  ASSERT_TRUE(env.start()) << env.log();
  env.settledFrame();
  env.zcon("167,1 set u32:114=2");
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 15000, 2)) << env.log();
  expectFrame("menu-light", env.settledFrame());
}

TEST_F(Golden, MainMenuReadOnly) {
  ASSERT_TRUE(env.start()) << env.log();
  env.settledFrame();
  env.zcon("167,1 set bool:105=true");
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 15000, 2)) << env.log();
  expectFrame("menu-readonly", env.settledFrame());
}

TEST_F(Golden, PinKeypadAndRebootDialog) {
  ASSERT_TRUE(env.start()) << env.log();
  env.settledFrame();
  ASSERT_TRUE(env.gesture("drag 152 120 152 5 8"));
  ASSERT_TRUE(env.gesture("drag 152 120 152 5 8"));
  ASSERT_TRUE(env.gesture("tap 80 67"));
  ASSERT_TRUE(env.waitLog("Controller: numpad init")) << env.log();
  expectFrame("keypad", env.settledFrame());
  // 5, 8, 6, 0 and the check key.
  for (const char* t : {"tap 61 69", "tap 61 106", "tap 98 69", "tap 135 69", "tap 135 32"})
    ASSERT_TRUE(env.gesture(t));
  ASSERT_TRUE(env.waitLog("Controller: dialog (")) << env.log();
  expectFrame("dialog-reboot", env.settledFrame());
}

TEST_F(Golden, CalibrationTarget) {
  PanelOptions o;
  o.userCalibration = false;
  o.waitMenu = false;
  ASSERT_TRUE(env.start(o)) << env.log();
  ASSERT_TRUE(env.waitLog("Controller: calibration init")) << env.log();
  expectFrame("calibration", env.settledFrame());
}
