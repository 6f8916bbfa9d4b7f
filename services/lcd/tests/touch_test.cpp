// Touch input end to end: gestures from tsinject through the calibration
// to the pages; the PIN guard and the reboot dialog against a system
// service played by faketable; calibration through a chosen affine map.
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::readText;
using lcdtest::waitFor;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class Touch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  }
  // Taps a key of the keypad (ids as laid out: 4 x row + column).
  bool key(int id) {
    int x = 9 + 37 * (id % 4) + 15, y = 17 + 37 * (id / 4) + 15;
    return env.gesture("tap " + std::to_string(x) + " " + std::to_string(y));
  }
  bool digit(char d) {
    static const int ids[10] = {7, 0, 1, 2, 4, 5, 6, 8, 9, 10};
    return key(ids[d - '0']);
  }
  // Scrolls the main menu to its end and taps "Reboot".
  bool openReboot() {
    if (!env.gesture("drag 152 120 152 5 8") || !env.gesture("drag 152 120 152 5 8")) return false;
    if (!env.gesture("tap 80 67")) return false;
    if (!env.waitLog("TS: button \"Reboot\" (5) pushed") || !env.waitLog("Controller: numpad init", 10000, ++pins))
      return false;
    // Touch input waits until the slide-in ends (the picture stops moving).
    env.settledFrame();
    return true;
  }
  size_t pins = 0;
  PanelEnv env;
};

}  // namespace

TEST_F(Touch, TapsHitButtonsEdgesIncluded) {
  ASSERT_TRUE(env.start()) << env.log();
  struct Case {
    int x, y;
    bool hit;
  } cases[] = {{80, 20, true}, {15, 5, true}, {145, 39, true}, {14, 20, false}, {146, 20, false}, {80, 42, false}};
  size_t hits = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(env.gesture("tap " + std::to_string(c.x) + " " + std::to_string(c.y)));
    ASSERT_TRUE(env.waitLog("TS: totalDx: 0, totalDy: 0", 10000, &c - cases + 1)) << env.log();
    if (c.hit) ++hits;
    EXPECT_EQ(lcdtest::countOf(env.log(), "TS: button \"Interfaces\" (0) pushed"), hits) << c.x << "," << c.y;
  }
  EXPECT_TRUE(has(env.log(), "TS: x:   15, y:    5")) << env.log();
}

TEST_F(Touch, DarkScreenTapOnlyLightsIt) {
  ASSERT_TRUE(env.start()) << env.log();
  env.zcon("167,1 4 bool:1=false");
  ASSERT_TRUE(waitFor([&] { return env.brightness() == "0"; }));
  ASSERT_TRUE(env.gesture("tap 80 20"));
  EXPECT_TRUE(waitFor([&] { return env.brightness() == "255"; })) << env.log();
  EXPECT_TRUE(env.waitLog("TS: screen is off, ignoring points"));
  EXPECT_FALSE(has(env.log(), "TS: hover btn"));
  // A drag on the dark screen: points ignored, no touchUp.
  env.zcon("167,1 4 bool:1=false");
  ASSERT_TRUE(waitFor([&] { return env.brightness() == "0"; }));
  ASSERT_TRUE(env.gesture("drag 80 20 80 30 3"));
  EXPECT_TRUE(env.waitLog("TS: no other points received - ignoring!"));
  EXPECT_EQ(lcdtest::countOf(env.log(), "TS: button"), 0u);
}

TEST_F(Touch, FlipTurnsThePointsAndThePicture) {
  ASSERT_TRUE(env.start()) << env.log();
  std::string r = env.zcon("167,1 set bool:115=true");
  ASSERT_FALSE(has(r, "ERRNO")) << r;
  EXPECT_TRUE(waitFor([&] { return has(env.calls(), "flip 1"); })) << env.calls();
  // The user taps where "Interfaces" shows on the turned picture.
  ASSERT_TRUE(env.gesture("tap 80 106"));
  EXPECT_TRUE(env.waitLog("TS: button \"Interfaces\" (0) pushed")) << env.log();
  EXPECT_TRUE(has(env.log(), "TS: x:   80, y:   22"));
}

TEST_F(Touch, ASixByteReadPassesOneSample) {
  ASSERT_TRUE(env.start()) << env.log();
  // Raw (1700, 540) is panel (80, 22); two more bytes follow it.
  ASSERT_TRUE(env.gesture("raw a4061c02ffff"));
  ASSERT_TRUE(env.waitLog("TS: x:   80, y:   22")) << env.log();
  ASSERT_TRUE(env.gesture("raw 00000000"));
  EXPECT_TRUE(env.waitLog("TS: button \"Interfaces\" (0) pushed")) << env.log();
  EXPECT_FALSE(has(env.log(), "->"));  // no second point
}

TEST_F(Touch, PinGuardsTheRebootAndTheDialogShowsTheAnswer) {
  ASSERT_TRUE(env.start()) << env.log();
  // The system service [24] refuses the first reboot and accepts the second.
  std::string fixture = env.root() + "/sys.json";
  lcdtest::writeText(fixture,
                     "{\"service\": 24, \"tables\": [], \"rules\": ["
                     "{\"name\": \"reboot\", \"path\": [24], \"cmd\": 5, \"fail\": 1, \"refuse\": \"reboot locked\"},"
                     "{\"name\": \"ok\", \"path\": [24], \"cmd\": 5, \"reply\": {}}]}");
  Child sys;
  ASSERT_TRUE(sys.start({lcdtest::bin("faketable"), "--fixture", fixture}, env.root() + "/sys.out", env.env(), false));
  ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/24").c_str(), F_OK) == 0; }, 10000));

  ASSERT_TRUE(openReboot()) << env.log();
  // Wrong PIN first.
  for (char d : std::string("1234")) ASSERT_TRUE(digit(d));
  ASSERT_TRUE(key(3));
  EXPECT_TRUE(env.waitLog("PinAuthentication: wrong pin")) << env.log();
  // A fifth digit is ignored: 58601 is 5860.
  for (char d : std::string("58601")) ASSERT_TRUE(digit(d));
  ASSERT_TRUE(key(3));
  ASSERT_TRUE(env.waitLog("Controller: dialog (Are you sure\nyou want to reboot ?) init")) << env.log();
  env.settledFrame();
  // "Yes" at (5, 14 / 2 + 79), 72 x 30.
  ASSERT_TRUE(env.gesture("tap 41 101"));
  EXPECT_TRUE(env.waitLog("Dialog: Refused:\nreboot locked")) << env.log();
  EXPECT_FALSE(has(env.log(), "System will reboot shortly"));

  // Back to the menu, and the second time the reboot is accepted.
  env.zcon("167,1 3 u32:1=1");
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 10000, 2));
  env.settledFrame();
  ASSERT_TRUE(openReboot()) << env.log();
  for (char d : std::string("5860")) ASSERT_TRUE(digit(d));
  ASSERT_TRUE(key(3));
  ASSERT_TRUE(env.waitLog("Controller: dialog (Are you sure\nyou want to reboot ?) init", 10000, 2));
  env.settledFrame();
  ASSERT_TRUE(env.gesture("tap 41 101"));
  EXPECT_TRUE(env.waitLog("Dialog: System will reboot shortly")) << env.log();
}

TEST_F(Touch, CancelledPinForgetsTheAction) {
  ASSERT_TRUE(env.start()) << env.log();
  ASSERT_TRUE(openReboot()) << env.log();
  ASSERT_TRUE(digit('5'));
  ASSERT_TRUE(key(11));  // removes the 5
  ASSERT_TRUE(key(11));  // empty: cancel
  EXPECT_TRUE(env.waitLog("EnterNumber: cancel")) << env.log();
  EXPECT_TRUE(env.waitLog("Controller: main menu init", 10000, 2)) << env.log();
  EXPECT_FALSE(has(env.log(), "Controller: dialog"));
}

namespace {

// The chosen map of the panel to raw values: axes exchanged and scaled.
int rawX(int, int y) { return 3000 - 15 * y; }
int rawY(int x, int) { return 200 + 20 * x; }

}  // namespace

TEST_F(Touch, CalibrationSolvesAChosenMapAndKeepsIt) {
  PanelOptions o;
  o.userCalibration = false;
  o.waitMenu = false;
  ASSERT_TRUE(env.start(o)) << env.log();
  ASSERT_TRUE(env.waitLog("TouchScreen: need calibrating!")) << env.log();
  ASSERT_TRUE(env.waitLog("Controller: calibration init")) << env.log();
  env.settledFrame();  // touch input is taken once the first frame is out
  const int targets[4][2] = {{26, 66}, {108, 33}, {108, 99}, {59, 42}};
  for (auto& t : targets) {
    ASSERT_TRUE(env.gesture("rawtap " + std::to_string(rawX(t[0], t[1])) + " " + std::to_string(rawY(t[0], t[1]))));
  }
  ASSERT_TRUE(env.waitLog("Calibration: calibration is successful")) << env.log();
  ASSERT_TRUE(env.waitLog("Calibration: calibration written to user file")) << env.log();
  std::string cal = readText(env.path("/zelu/store/glintpad-calibration"));
  ASSERT_EQ(cal.size(), 24u);
  // A fifth tap loads it and closes the page.
  ASSERT_TRUE(env.gesture("rawtap 1000 1000"));
  ASSERT_TRUE(env.waitLog("Controller: main menu init", 10000, 2)) << env.log();
  env.settledFrame();
  // Taps go through the new calibration: "Interfaces" lies at (80, 22).
  ASSERT_TRUE(env.gesture("rawtap " + std::to_string(rawX(80, 22)) + " " + std::to_string(rawY(80, 22))));
  EXPECT_TRUE(env.waitLog("TS: button \"Interfaces\" (0) pushed")) << env.log();
}

TEST_F(Touch, CollinearCalibrationIsMeasuredAgain) {
  PanelOptions o;
  o.userCalibration = false;
  o.waitMenu = false;
  ASSERT_TRUE(env.start(o)) << env.log();
  ASSERT_TRUE(env.waitLog("Controller: calibration init")) << env.log();
  env.settledFrame();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(env.gesture("rawtap " + std::to_string(1000 + 100 * i) + " 2000"));
  EXPECT_TRUE(env.waitLog("Calibration: determinant: 0")) << env.log();
  EXPECT_TRUE(env.waitLog("Controller: calibration init", 10000, 2)) << env.log();
  EXPECT_NE(access(env.path("/zelu/store/glintpad-calibration").c_str(), F_OK), 0);
}

TEST_F(Touch, FactoryCalibrationWithExchangedAxes) {
  // Factory values whose x and y come out exchanged: (4095, 100) maps to
  // x below y, so ax/bx and ay/by are swapped back.
  struct Case {
    std::string flash;
    bool usable, switched;
  } cases[] = {{"0,50,-5,50,0,-5", true, true}, {"50,0,-5,0,50,-5", true, false}, {"none", false, false},
               {"fail", false, false}};
  for (const Case& c : cases) {
    PanelEnv e;
    PanelOptions o;
    o.userCalibration = false;
    o.flash = c.flash;
    o.waitMenu = false;
    ASSERT_TRUE(e.start(o)) << e.log();
    if (c.usable) {
      ASSERT_TRUE(e.waitLog("Controller: main menu init")) << e.log();
      e.settledFrame();
      EXPECT_EQ(has(e.log(), "TouchScreen: switching calibration data"), c.switched) << c.flash;
      ASSERT_TRUE(e.gesture("tap 80 22"));
      EXPECT_TRUE(e.waitLog("TS: button \"Interfaces\" (0) pushed")) << c.flash << e.log();
    } else {
      EXPECT_TRUE(e.waitLog("Controller: calibration init")) << c.flash << e.log();
      EXPECT_TRUE(has(e.log(), c.flash == "fail" ? "TouchScreen: failed to read factory calibration: "
                                                 : "TouchScreen: need calibrating!"))
          << e.log();
    }
  }
}

TEST_F(Touch, DialogsWaitForTheSystemServicesAnswer) {
  // Each case: the menu entry, the system service's rule for its command,
  // and what the dialog shows.
  struct Case {
    const char* entry;   // tap on the scrolled menu
    const char* pushed;  // its log line
    const char* rule;
    const char* shown;
  } cases[] = {
      {"tap 80 67", "TS: button \"Reboot\" (5) pushed",
       "{\"name\": \"r\", \"path\": [24], \"cmd\": 5, \"no_reply\": true}", "Dialog: System will reboot shortly"},
      {"tap 80 106", "TS: button \"Reset Configuration\" (6) pushed",
       "{\"name\": \"r\", \"path\": [24], \"cmd\": 7, \"refuse\": \"reset locked\"}", "Dialog: Refused:\nreset locked"},
      {"tap 80 106", "TS: button \"Reset Configuration\" (6) pushed",
       "{\"name\": \"r\", \"path\": [24], \"cmd\": 7, \"reply\": {}}", "Dialog: Configuration will be reset"},
  };
  for (const Case& c : cases) {
    PanelEnv e;
    ASSERT_TRUE(e.start()) << e.log();
    std::string fixture = e.root() + "/sys.json";
    lcdtest::writeText(fixture, std::string("{\"service\": 24, \"tables\": [], \"rules\": [") + c.rule + "]}");
    Child sys;
    ASSERT_TRUE(sys.start({lcdtest::bin("faketable"), "--fixture", fixture}, e.root() + "/sys.out", e.env(), false));
    ASSERT_TRUE(waitFor([&] { return access(e.path("/ram/zlbus/24").c_str(), F_OK) == 0; }, 10000));
    ASSERT_TRUE(e.gesture("drag 152 120 152 5 8"));
    ASSERT_TRUE(e.gesture("drag 152 120 152 5 8"));
    ASSERT_TRUE(e.gesture(c.entry));
    ASSERT_TRUE(e.waitLog(c.pushed)) << e.log();
    ASSERT_TRUE(e.waitLog("Controller: numpad init")) << e.log();
    e.settledFrame();
    for (const char* t : {"tap 61 69", "tap 61 106", "tap 98 69", "tap 135 69", "tap 135 32"}) ASSERT_TRUE(e.gesture(t));
    ASSERT_TRUE(e.waitLog("Controller: dialog (")) << e.log();
    e.settledFrame();
    ASSERT_TRUE(e.gesture("tap 41 101"));
    // No answer in time is no refusal for a reboot (6 s time-out).
    EXPECT_TRUE(e.waitLog(c.shown, 20000)) << c.rule << "\n" << e.log();
    // Only the answer's text follows the waiting text.
    for (const Case& other : cases) {
      if (std::string(other.shown) != c.shown) {
        EXPECT_FALSE(e.log().find(other.shown) != std::string::npos) << c.rule;
      }
    }
  }
}
