// The panel program end to end: started on the device stand-ins, asked over
// the bus with zcon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::readText;
using lcdtest::waitFor;

namespace {

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  }
  PanelEnv env;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

TEST_F(Controller, StartsShowsTheMenuAndAnswersItsSettings) {
  ASSERT_TRUE(env.start()) << env.log();
  // Drivers are loaded first, in this order.
  std::string insmod = readText(env.path("/ram/insmod.log"));
  EXPECT_EQ(insmod.find("misc/ts.ko"), 0u) << insmod;
  EXPECT_NE(insmod.find("misc/lcd.ko"), std::string::npos) << insmod;
  // The device got the area request and a frame; the backlight is on.
  ASSERT_TRUE(waitFor([&] { return has(env.calls(), "frame 00001 main menu"); }, 10000)) << env.calls();
  EXPECT_TRUE(has(env.calls(), "area 0 160 0 128"));
  EXPECT_EQ(env.brightness(), "255");
  EXPECT_EQ(env.latestRaw().size(), 61440u);

  std::string get = env.zcon("167,1 get");
  EXPECT_TRUE(has(get, "0x71 bool = true")) << get;
  EXPECT_TRUE(has(get, "0x65 u32 = 1800")) << get;
  // The PIN is write-only: no reply carries it.
  EXPECT_FALSE(has(get, "0x6a")) << get;
}

TEST_F(Controller, PinChangesAreCheckedBeforeAnythingChanges) {
  ASSERT_TRUE(env.start()) << env.log();
  struct Case {
    const char* pin;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"12a4", "invalid value for pin-number"}, {"123", "pin-number must be 4 digits long"},
      {"12345", "pin-number must be 4 digits long"}, {"1a3", "invalid value for pin-number"},
      {"", "pin-number must be 4 digits long"}, {"0042", nullptr},
  };
  for (const Case& c : cases) {
    std::string r = env.zcon(std::string("167,1 set 'str:106=") + c.pin + "'");
    if (c.refusal)
      EXPECT_TRUE(has(r, c.refusal)) << c.pin << ": " << r;
    else
      EXPECT_FALSE(has(r, "ERRNO")) << c.pin << ": " << r;
  }
  // A refused change that also asks for a flip and a new backlight timer
  // changes neither the device nor the record.
  std::string before = env.calls();
  std::string r = env.zcon("167,1 set str:106=12x4 bool:115=true u32:101=5");
  EXPECT_TRUE(has(r, "invalid value for pin-number")) << r;
  r = env.zcon("167,1 set u32:111=9 bool:115=true");
  EXPECT_TRUE(has(r, "cannot set screen")) << r;
  std::string get = env.zcon("167,1 get");
  EXPECT_TRUE(has(get, "0x73 bool = false")) << get;
  EXPECT_TRUE(has(get, "0x65 u32 = 1800")) << get;
  EXPECT_EQ(env.calls().substr(before.size()).find("flip"), std::string::npos) << env.calls();
  // The store keeps the accepted PIN; no notice or reply shows it.
  std::string store = readText(env.path("/zelu/store/glintpad"));
  EXPECT_NE(store.find("0042"), std::string::npos);
  EXPECT_FALSE(has(env.zcon("167,1 get"), "0042"));
}

TEST_F(Controller, CommandsShowPagesAndRefuseBadOnes) {
  ASSERT_TRUE(env.start()) << env.log();
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"167,1 3 u32:1=9", "invalid screen"},
      {"167,1 3 u32:1=8", "no wireless interface"},
      {"167,1 2 str:1=", "invalid filename"},
      {"167,1 2 str:1=../x.bmp", "invalid filename"},
      {"167,1 2 str:1=nodir/x.bmp", "file operation error"},
      {"167,1 77", "ERRNO"},
  };
  for (const Case& c : cases) {
    std::string r = env.zcon(c.args);
    EXPECT_TRUE(has(r, c.want)) << c.args << ": " << r;
  }
  EXPECT_TRUE(env.waitLog("Controller: received unknown message: 77"));
  // Page 1 again: the stack holds the menu alone.
  std::string r = env.zcon("167,1 3 u32:1=1");
  EXPECT_FALSE(has(r, "ERRNO")) << r;
}

TEST_F(Controller, ScreenshotIsTheFrameShown) {
  ASSERT_TRUE(env.start()) << env.log();
  std::string raw = env.settledFrame();
  ASSERT_EQ(raw.size(), 61440u);
  std::string r = env.zcon("167,1 2 str:1=shot.bmp");
  ASSERT_FALSE(has(r, "ERRNO")) << r;
  std::string bmp = readText(env.path("/flash/rw/disk/shot.bmp"));
  ASSERT_EQ(bmp.size(), 61494u);
  struct stat st;
  ASSERT_EQ(stat(env.path("/flash/rw/disk/shot.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Row r of the picture (top-down) is file row 127 - r, pixels B, G, R.
  int bad = 0;
  for (int x = 0; x < 160; ++x)
    for (int y = 0; y < 128; ++y)
      for (int c = 0; c < 3; ++c)
        if (bmp[54 + (127 - y) * 480 + x * 3 + (2 - c)] != raw[(x * 128 + y) * 3 + c]) ++bad;
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(env.waitLog("BMP: saved file "));
}

TEST_F(Controller, BacklightCommandAndTimer) {
  PanelOptions o;
  ASSERT_TRUE(env.start(o)) << env.log();
  std::string r = env.zcon("167,1 4 bool:1=false");
  EXPECT_FALSE(has(r, "ERRNO")) << r;
  EXPECT_TRUE(waitFor([&] { return env.brightness() == "0"; }));
  // Timer 0 while dark: the backlight comes on and stays.
  r = env.zcon("167,1 set u32:101=0");
  EXPECT_TRUE(waitFor([&] { return env.brightness() == "255"; })) << env.brightness();
  // A one-second timer switches it off.
  r = env.zcon("167,1 set u32:101=1");
  EXPECT_TRUE(waitFor([&] { return env.brightness() == "0"; }, 10000)) << env.log();
  r = env.zcon("167,1 4 bool:1=true");
  EXPECT_TRUE(waitFor([&] { return env.brightness() == "255"; }));
}

TEST_F(Controller, SwitchedOffPanelAnswersButRefusesCommands) {
  ASSERT_TRUE(env.start()) << env.log();
  std::string r = env.zcon("167,1 set STD_DISABLED=true");
  EXPECT_FALSE(has(r, "ERRNO")) << r;
  EXPECT_TRUE(env.waitLog("Controller: lcd disabled!"));
  for (const char* c : {"167,1 1", "167,1 2 str:1=a.bmp", "167,1 3 u32:1=1", "167,1 4 bool:1=true"}) {
    r = env.zcon(c);
    EXPECT_TRUE(has(r, "lcd is disabled")) << c << ": " << r;
  }
  EXPECT_EQ(env.brightness(), "0");
  // The scheme may change while dark; the next start uses it.
  r = env.zcon("167,1 set u32:114=2");
  EXPECT_FALSE(has(r, "ERRNO")) << r;
  r = env.zcon("167,1 set STD_DISABLED=false");
  EXPECT_TRUE(env.waitLog("Controller: main menu init", 15000, 2)) << env.log();
  EXPECT_TRUE(waitFor([&] { return env.brightness() == "255"; }));
}

TEST_F(Controller, WithoutADisplayOnlyTheSettingsAnswer) {
  PanelOptions o;
  o.display = false;
  o.waitMenu = false;
  ASSERT_TRUE(env.start(o)) << env.log();
  std::string get = env.zcon("167,1 get");
  EXPECT_TRUE(has(get, "0x71 bool = false")) << get;
  EXPECT_TRUE(has(env.zcon("167,1 3 u32:1=1"), "no lcd"));
  EXPECT_TRUE(has(env.zcon("167,1 set u32:101=5"), "no lcd"));
  // A set request cannot make the display present.
  env.zcon("167,1 set bool:113=true");
  EXPECT_TRUE(has(env.zcon("167,1 get"), "0x71 bool = false"));
}

TEST_F(Controller, ScriptedDrawResultsAreRetried) {
  PanelOptions o;
  o.drawResults = "1,1,1";
  ASSERT_TRUE(env.start(o)) << env.log();
  // The three busy answers are followed by a draw that shows the frame.
  ASSERT_TRUE(waitFor([&] { return has(env.calls(), "frame 00001"); }, 10000)) << env.calls();
  std::string calls = env.calls();
  EXPECT_LT(calls.find("draw 3 1"), calls.find("frame 00001")) << calls;
}

TEST_F(Controller, ShutdownShowsTheLogo) {
  if (!lcdtest::haveProgram("convert")) GTEST_SKIP() << "no ImageMagick";
  ASSERT_TRUE(env.start()) << env.log();
  system(("mkdir -p '" + env.path("/flash/boot") + "'").c_str());
  int rc = 0;
  lcdtest::run("convert -size 20x10 xc:red -type truecolor BMP3:'" + env.path("/flash/boot/logo.bmp") + "'", &rc);
  ASSERT_EQ(rc, 0);
  env.settledFrame();
  env.zcon("167 shutdown");
  EXPECT_EQ(env.lcd.wait(15000), 0) << env.log();
  EXPECT_TRUE(has(env.log(), "System shutting down"));
  std::string raw = env.latestRaw();
  ASSERT_EQ(raw.size(), 61440u);
  auto px = [&](int x, int y) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data()) + (x * 128 + y) * 3;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(px(70, 43), 0xff0000);  // top-left at (80 - 10, 48 - 5)
  EXPECT_EQ(px(89, 52), 0xff0000);
  EXPECT_EQ(px(69, 43), 0x000000);
  // Without a logo the driver's own is asked for.
}
