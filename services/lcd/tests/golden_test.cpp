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
  // The expected frame of case `name` (render.py arguments after the PNG
  // path in `extra`, shell-quoted); its path, empty on failure.
  std::string render(const std::string& name, const std::string& extra = "", const std::string& file = "") {
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string stem = file.empty() ? name : file;
    std::string want = env.root() + "/want-" + stem + ".raw";
    int rc = 0;
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' " + name + " '" + want + "' '" + env.root() +
                                       "/want-" + stem + ".png' " + extra + " 2>&1",
                                   &rc);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? want : std::string();
  }

  void expectFrame(const std::string& name, const std::string& got, const std::string& extra = "",
                   const std::string& file = "") {
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string want = render(name, extra, file);
    ASSERT_FALSE(want.empty());
    std::string expected = readText(want);
    ASSERT_EQ(expected.size(), 61440u);
    ASSERT_EQ(got.size(), 61440u);
    if (expected == got) return;
    std::string stem = file.empty() ? name : file;
    std::string gotPath = env.root() + "/got-" + stem + ".raw";
    lcdtest::writeText(gotPath, got);
    std::string diffPng = std::string(OMB_BUILD_DIR) + "/lcd-golden-" + stem + "-diff.png";
    std::string n = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/diff.py' '" + want + "' '" +
                                 gotPath + "' '" + diffPng + "' 2>&1");
    ADD_FAILURE() << stem << ": " << n << " pixels differ; see " << diffPng;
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

// The informative slideshow with only "Resources" and "System" enabled:
// each slide's rows from the system service's replies (played by
// faketable), centred in the slide band under the slide's name.
TEST_F(Golden, SlideshowInformationSlides) {
  std::string fixture = env.root() + "/sys.json";
  lcdtest::writeText(fixture,
                     "{\"service\": 24, \"tables\": ["
                     "{\"handler\": 1, \"record\": {\"str:12\": \"router-7\"}},"
                     "{\"handler\": 2, \"record\": {\"u32:1\": 93784, \"u32:3\": 262144, \"u32:9\": 7, "
                     "\"u32:11\": 16384, \"str:22\": \"7.1\", \"str:25\": \"RB-Test\"}}]}");
  lcdtest::Child sys;
  ASSERT_TRUE(env.start()) << env.log();
  ASSERT_TRUE(sys.start({lcdtest::bin("faketable"), "--fixture", fixture}, env.root() + "/sys.out", env.env(), false));
  ASSERT_TRUE(lcdtest::waitFor([&] { return access(env.path("/ram/zlbus/24").c_str(), F_OK) == 0; }, 10000));
  for (const char* id : {"1", "2", "5", "6"})
    ASSERT_EQ(env.zcon(std::string("167,2 setobj STD_ID=") + id + " STD_DISABLED=true").find("ERRNO"),
              std::string::npos);
  ASSERT_EQ(env.zcon("167,2 setobj STD_ID=3 u32:202=3").find("ERRNO"), std::string::npos);
  std::string resources = render("slide", "Resources Storage '16.0 MiB' CPU '7 %' Memory '256.0 MiB'", "resources");
  std::string system = render("slide", "System Uptime '1d 2h 3m 4s' Ombrelix v7.1 Model RB-Test Identity router-7",
                              "system");
  ASSERT_FALSE(resources.empty());
  ASSERT_FALSE(system.empty());
  ASSERT_EQ(env.zcon("167,1 3 u32:1=5").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("Controller: slideshow init")) << env.log();
  // Slide 3 comes first, slide 4 three seconds later.
  for (const std::string& want : {resources, system}) {
    std::string expected = readText(want);
    bool seen = lcdtest::waitFor([&] { return env.latestRaw() == expected; }, 15000);
    if (!seen) {
      expectFrame("slide", env.latestRaw(),
                  want == resources ? "Resources Storage '16.0 MiB' CPU '7 %' Memory '256.0 MiB'"
                                    : "System Uptime '1d 2h 3m 4s' Ombrelix v7.1 Model RB-Test Identity router-7",
                  want == resources ? "resources" : "system");
      return;
    }
  }
  sys.stop();
}

// Page 7 without any present interface: the empty-page text.
TEST_F(Golden, AllInterfacesWithoutInterfaces) {
  ASSERT_TRUE(env.start()) << env.log();
  ASSERT_EQ(env.zcon("167,1 3 u32:1=7").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("Controller: all interface init")) << env.log();
  expectFrame("all-empty", env.settledFrame());
}

// The support-file screen (with the optional package) against faketable
// playing the system service's support-file job: a refused start shows the
// refusal; an accepted one is polled until it is done.
class SupportFileGolden : public Golden {
 protected:
  void open(const std::string& rules) {
    system(("mkdir -p '" + env.path("/zelu/etc") + "'").c_str());
    lcdtest::writeText(env.path("/zelu/etc/packages"), "system\noption\n");
    std::string fixture = env.root() + "/sys.json";
    lcdtest::writeText(fixture, "{\"service\": 24, \"tables\": [{\"handler\": 25, \"record\": {}}], \"rules\": [" +
                                    rules + "]}");
    ASSERT_TRUE(sys.start({lcdtest::bin("faketable"), "--fixture", fixture}, env.root() + "/sys.out", env.env(),
                          false));
    ASSERT_TRUE(lcdtest::waitFor([&] { return access(env.path("/ram/zlbus/24").c_str(), F_OK) == 0; }, 10000));
    ASSERT_TRUE(env.start()) << env.log();
    env.settledFrame();
    // The entry is the sixth of the menu: scroll to the end, then tap it.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.gesture("drag 152 120 152 5 8"));
    env.settledFrame();
    ASSERT_TRUE(env.gesture("tap 80 28"));
    ASSERT_TRUE(env.waitLog("Controller: Diagout init")) << env.log();
  }
  void expectShownText(const std::string& text, const std::string& file) {
    std::string want = render("support", "'" + text + "'", file);
    ASSERT_FALSE(want.empty());
    std::string expected = readText(want);
    if (lcdtest::waitFor([&] { return env.latestRaw() == expected; }, 25000)) return;
    expectFrame("support", env.latestRaw(), "'" + text + "'", file);
  }
  lcdtest::Child sys;
};

TEST_F(SupportFileGolden, RefusedStartShowsTheRefusal) {
  open("{\"name\": \"start\", \"path\": [24, 25], \"cmd\": \"start\", \"refuse\": \"no space left\"}");
  expectShownText("Creating diagout.dqv...\\nno space left\\nTap to go back!", "support-refused");
  // A tap anywhere goes back.
  size_t menus = lcdtest::countOf(env.log(), "Controller: main menu init");
  ASSERT_TRUE(env.gesture("tap 80 100"));
  EXPECT_TRUE(env.waitLog("Controller: main menu init", 15000, menus + 1)) << env.log();
}

TEST_F(SupportFileGolden, PolledUntilDone) {
  open("{\"name\": \"start\", \"path\": [24, 25], \"cmd\": \"start\", \"reply\": {}},"
       "{\"name\": \"poll\", \"path\": [24, 25], \"cmd\": \"poll\", \"reply\": {\"bool:STD_FINAL\": true}}");
  expectShownText("Creating diagout.dqv...", "support-running");
  expectShownText("Creating diagout.dqv... Done!\\nTap to go back!", "support-done");
}
