// The registration table of a wireless interface, reached by touch
// (interface list, interface menu, "Registration Table"), against faketable
// playing the network service (one wireless interface) and the wireless
// service's registration table [88, 1]: a station per button, read again
// every second; a station that is gone is removed and those below it move
// up into its place.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "services/lcd/stats_series.h"
#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::waitFor;

TEST(LevelGraph, ScalesSignedLevelsWithinTheRange) {
  lcd::LevelGraph g(-82, -32, lcd::IntervalSet::get());
  g.addSeries(7, 0xff00ff00u, 0xff008000u);
  struct {
    int32_t v;
    int height;
  } cases[] = {{-90, 0}, {-82, 0}, {-57, 16}, {-32, 33}, {-10, 33}, {-81, 0}, {-80, 1}};
  for (auto& c : cases) EXPECT_EQ(g.scaled(c.v, 34), c.height) << c.v;
  // The history keeps 55 readings, oldest first, starting at the minimum.
  const auto& history = g.series()[0]->history(1);
  ASSERT_EQ(history.size(), 55u);
  EXPECT_EQ(history.front(), -82);
  zl::message r;
  r.set(zl::u32_id(7), uint32_t(-60));
  g.addSample(r);
  g.add(-50);
  EXPECT_EQ(history.size(), 55u);
  EXPECT_EQ(history[53], -60);
  EXPECT_EQ(history[54], -50);
}

namespace {

size_t pixel(int x, int y) { return size_t(x * 128 + y) * 3; }

class Stations : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
    std::string net = env.root() + "/net.json";
    lcdtest::writeText(net, R"({"service": 20, "tables": [{"handler": 0, "objects": [
      {"id": 7, "u32:0x10001": 35, "str:0x10006": "wlan1", "u32:0x10003": 1281, "u32:2002": 1}]}]})");
    std::string wifi = env.root() + "/wifi.json";
    lcdtest::writeText(wifi, R"({"service": 88, "tables": [{"handler": 1, "objects": [
      {"id": 1, "raw:1": "00aa00000001", "u32:2": 7, "u32:7": 4294967236},
      {"id": 2, "raw:1": "00aa00000002", "u32:2": 7, "u32:7": 4294967246},
      {"id": 3, "raw:1": "00aa00000003", "u32:2": 7, "u32:7": 4294967256},
      {"id": 4, "raw:1": "00bb00000004", "u32:2": 9, "u32:7": 4294967256}]}]})");
    ASSERT_TRUE(netTable.start({lcdtest::bin("faketable"), "--fixture", net}, env.root() + "/net.out", env.env(),
                               false));
    ASSERT_TRUE(wifiTable.start({lcdtest::bin("faketable"), "--fixture", wifi}, env.root() + "/wifi.out",
                                env.env(), false));
    ASSERT_TRUE(waitFor([&] {
      return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0 &&
             access(env.path("/ram/zlbus/88").c_str(), F_OK) == 0;
    }, 15000));
    ASSERT_TRUE(env.start()) << env.log();
    ASSERT_TRUE(env.waitLog("Traffic: add id: 7")) << env.log();
  }
  void TearDown() override {
    env.stopAll();
    netTable.stop();
    wifiTable.stop();
  }

  PanelEnv env;
  Child netTable, wifiTable;
};

TEST_F(Stations, GoneStationsAreRemovedAndTheOthersMoveUp) {
  ASSERT_EQ(env.zcon("167,1 3 u32:1=2").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("Controller: interface list init")) << env.log();
  env.settledFrame();
  ASSERT_TRUE(env.gesture("tap 80 61"));
  ASSERT_TRUE(env.waitLog("Controller: menu interface init")) << env.log();
  env.settledFrame();
  // "Back", "Info", "Registration Table".
  ASSERT_TRUE(env.gesture("tap 80 100"));
  ASSERT_TRUE(env.waitLog("Controller: registration table init")) << env.log();
  // "Back" at y 5, the three stations of wlan1 at 44, 83 and 122: their
  // top edges are outlines (the bars under them change every second).
  std::string outline;
  auto stationsAt = [&](std::initializer_list<int> rows, int empty) {
    std::string f = env.latestRaw();
    if (f.size() != 61440u) return false;
    if (outline.empty()) outline = f.substr(pixel(80, 5), 3);  // the top of "Back"
    for (int y : rows)
      if (f.substr(pixel(80, y), 3) != outline) return false;
    return empty < 0 || f.substr(pixel(80, empty), 3) != outline;
  };
  EXPECT_TRUE(waitFor([&] { return stationsAt({5, 44, 83, 122}, -1); }, 15000));
  ASSERT_EQ(env.zcon("88,1 remove STD_ID=2").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("RegistrationTable: Removing: 2")) << env.log();
  // Station 3 moved up to 83; nothing is left at 122.
  EXPECT_TRUE(waitFor([&] { return stationsAt({5, 44, 83}, 122); }, 15000));
  EXPECT_FALSE(env.waitLog("RegistrationTable: Removing: 4", 1000)) << env.log();
}

}  // namespace
