// The single-interface page through tsinject: the swipe thresholds that
// change the interface (54 px) or close the page (39 px up), the direction
// lock that needs five moves and unequal totals, and the interval name
// that steps the time interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/lcd/tests/lcd_env.h"

using lcdtest::Child;
using lcdtest::PanelEnv;
using lcdtest::PanelOptions;
using lcdtest::waitFor;

namespace {

class SingleInterfacePage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ns.start());
    std::string ip = netns::findProgram("ip");
    // No IPv6 on the links: no packets of their own, so that the graphs
    // stay still unless a test sends traffic.
    ASSERT_TRUE(ns.in({netns::findProgram("sysctl"), "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    ASSERT_TRUE(ns.in({ip, "link", "add", "ether1", "type", "veth", "peer", "name", "ether2"}));
    ASSERT_TRUE(ns.in({ip, "link", "set", "ether1", "up"}));
    ASSERT_TRUE(ns.in({ip, "link", "set", "ether2", "up"}));
    std::string fixture = env.root() + "/net.json";
    lcdtest::writeText(fixture, "[]");
    ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n",
                           lcdtest::bin("netstub"), "--fixture", fixture},
                          env.root() + "/netstub.out", env.env(), false));
    ASSERT_TRUE(waitFor([&] { return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0; }, 15000));
    PanelOptions o;
    o.netns = ns.holder();
    ASSERT_TRUE(env.start(o)) << env.log();
    ASSERT_TRUE(env.waitLog("Traffic: add id: ", 15000, 2)) << env.log() << net.output();
  }
  void TearDown() override {
    env.stopAll();
    net.stop();
  }

  void open() {
    size_t n = lcdtest::countOf(env.log(), "Controller: single interface init");
    ASSERT_EQ(env.zcon("167,1 3 u32:1=3").find("ERRNO"), std::string::npos);
    ASSERT_TRUE(env.waitLog("Controller: single interface init", 15000, n + 1)) << env.log();
    env.settledFrame();
  }

  // Runs a gesture and waits until the page has handled its pen-up and any
  // slide it started is over; the log written meanwhile.
  std::string stroke(const std::string& g) {
    std::string before = env.log();
    size_t ups = lcdtest::countOf(before, "TS: totalDx: ");
    EXPECT_TRUE(env.gesture(g));
    EXPECT_TRUE(env.waitLog("TS: totalDx: ", 15000, ups + 1)) << env.log();
    env.settledFrame();
    return env.log().substr(before.size());
  }

  netns::Namespace ns;
  PanelEnv env;
  Child net;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(SingleInterfacePage, HorizontalThresholdsAndTheDirectionLock) {
  open();
  struct Case {
    const char* gesture;
    const char* totals;  // as the touch input logs them
    const char* outcome;  // null: the page stays on its interface
  } cases[] = {
      {"drag 100 60 47 60 6", "TS: totalDx: -53, totalDy: 0", nullptr},
      {"drag 100 60 46 60 6", "TS: totalDx: -54, totalDy: 0", "SingleInterface: next interface"},
      {"drag 20 60 73 60 6", "TS: totalDx: 53, totalDy: 0", nullptr},
      {"drag 20 60 74 60 6", "TS: totalDx: 54, totalDy: 0", "SingleInterface: previous interface"},
      // Four moves never lock a direction, however far; the fifth does.
      {"drag 20 60 100 60 4", "TS: totalDx: 80, totalDy: 0", nullptr},
      {"drag 20 60 100 60 5", "TS: totalDx: 80, totalDy: 0", "SingleInterface: previous interface"},
      // Equal totals never lock one.
      {"drag 20 20 80 80 6", "TS: totalDx: 60, totalDy: 60", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gesture);
    std::string out = stroke(c.gesture);
    EXPECT_TRUE(has(out, c.totals)) << out;
    bool changed = has(out, "SingleInterface: next interface") || has(out, "SingleInterface: previous interface");
    if (c.outcome)
      EXPECT_TRUE(has(out, c.outcome)) << out;
    else
      EXPECT_FALSE(changed) << out;
    EXPECT_FALSE(has(out, "SingleInterface: close screen")) << out;
  }
  // Each change moved the selection: the page's interface is stored.
  std::string cfg = env.zcon("167,1 get");
  EXPECT_TRUE(has(cfg, "0x66 u32 = ")) << cfg;
}

TEST_F(SingleInterfacePage, UpwardThirtyNineClosesAndTheIntervalSteps) {
  open();
  std::string out = stroke("drag 80 100 80 62 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: -38")) << out;
  EXPECT_FALSE(has(out, "SingleInterface: close screen")) << out;
  // A tap on the interval name steps Min, Hour, Daily, Weekly, Min, each
  // stored as key 103.
  const char* steps[] = {"from: Min to: Hour", "from: Hour to: Daily", "from: Daily to: Weekly",
                         "from: Weekly to: Min"};
  const char* stored[] = {"0x67 u32 = 2", "0x67 u32 = 3", "0x67 u32 = 4", "0x67 u32 = 1"};
  for (int i = 0; i < 4; ++i) {
    std::string t = stroke("tap 150 5");
    EXPECT_TRUE(has(t, steps[i])) << t;
    std::string cfg = env.zcon("167,1 get");
    EXPECT_TRUE(has(cfg, stored[i])) << cfg;
  }
  // A tap elsewhere switches the graphs' kind.
  EXPECT_TRUE(has(stroke("tap 80 70"), "SingleInterface: change type"));
  size_t menus = lcdtest::countOf(env.log(), "Controller: main menu init");
  out = stroke("drag 80 100 80 61 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: -39")) << out;
  EXPECT_TRUE(has(out, "SingleInterface: close screen")) << out;
  EXPECT_TRUE(env.waitLog("Controller: main menu init", 15000, menus + 1)) << env.log();
}

// The interface ids the panel learned, in the order it logged them.
std::vector<std::string> learnedIds(const std::string& log) {
  std::vector<std::string> ids;
  const std::string mark = "Traffic: add id: ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    size_t b = at + mark.size(), e = log.find(',', b);
    std::string id = log.substr(b, e - b);
    bool seen = false;
    for (const std::string& i : ids) seen = seen || i == id;
    if (!seen) ids.push_back(id);
  }
  return ids;
}

// The names the stat slideshow showed in the log text, in order.
std::vector<std::string> shownNames(const std::string& text) {
  std::vector<std::string> names;
  const std::string mark = "StatSlideshow: showing ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t b = at + mark.size(), e = text.find('\n', b);
    names.push_back(text.substr(b, e - b));
  }
  return names;
}

TEST_F(SingleInterfacePage, StatSlideshowSkipsDisabledInterfaces) {
  std::vector<std::string> ids = learnedIds(env.log());
  ASSERT_EQ(ids.size(), 2u) << env.log();
  for (const std::string& id : ids)
    ASSERT_EQ(env.zcon("167,3 setobj STD_ID=" + id + " u32:301=1").find("ERRNO"), std::string::npos);
  ASSERT_EQ(env.zcon("167,3 setobj STD_ID=" + ids[0] + " STD_DISABLED=true").find("ERRNO"), std::string::npos);
  size_t from = env.log().size();
  ASSERT_EQ(env.zcon("167,1 3 u32:1=4").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("Controller: stat-slideshow init")) << env.log();
  ASSERT_TRUE(waitFor([&] { return shownNames(env.log().substr(from)).size() >= 3; }, 20000)) << env.log();
  // One interface is left: it is shown again and again.
  std::vector<std::string> names = shownNames(env.log().substr(from));
  for (const std::string& n : names) EXPECT_EQ(n, names[0]);
  // Both enabled: they take turns.
  ASSERT_EQ(env.zcon("167,3 setobj STD_ID=" + ids[0] + " STD_DISABLED=false").find("ERRNO"), std::string::npos);
  size_t mark = env.log().size();
  ASSERT_TRUE(waitFor([&] { return shownNames(env.log().substr(mark)).size() >= 4; }, 20000)) << env.log();
  names = shownNames(env.log().substr(mark));
  for (size_t i = 1; i < names.size(); ++i) EXPECT_NE(names[i], names[i - 1]) << i;
  // A stroke sideways does nothing here; upward it closes the page.
  std::string out = stroke("drag 100 60 40 60 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: 0")) << out;
  out = stroke("drag 80 100 80 50 6");
  EXPECT_TRUE(has(out, "SingleInterface: close screen")) << out;
}

// From the interface list through the interface's menu and the choice of
// graphs to the single-interface page of that interface.
TEST_F(SingleInterfacePage, ListMenuAndStatSelectionOpenTheInterfacesGraph) {
  std::vector<std::string> ids = learnedIds(env.log());
  ASSERT_EQ(ids.size(), 2u) << env.log();
  // The list follows the table: ascending ids.
  if (std::stoul(ids[0]) > std::stoul(ids[1])) std::swap(ids[0], ids[1]);
  ASSERT_EQ(env.zcon("167,1 3 u32:1=2").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("Controller: interface list init")) << env.log();
  env.settledFrame();
  // "Back" at y 5, the interfaces below it in table order (39 apart).
  std::string out = stroke("tap 80 100");
  ASSERT_TRUE(env.waitLog("Controller: menu interface init")) << env.log();
  EXPECT_TRUE(has(out, "TS: button \"")) << out;
  env.settledFrame();
  // "Back", "Info" (an Ethernet interface), "Addresses", then "Stats".
  out = stroke("tap 80 125");
  EXPECT_TRUE(has(out, "TS: button \"Stats\" (3) pushed")) << out;
  ASSERT_TRUE(env.waitLog("Controller: stat selection init")) << env.log();
  env.settledFrame();
  size_t n = lcdtest::countOf(env.log(), "Controller: single interface init");
  out = stroke("tap 80 100");
  EXPECT_TRUE(has(out, "TS: button \"Packets\" (1) pushed")) << out;
  ASSERT_TRUE(env.waitLog("Controller: single interface init", 15000, n + 1)) << env.log();
  env.settledFrame();
  // The second interface of the list is the page's interface now.
  std::string cfg = env.zcon("167,1 get");
  EXPECT_TRUE(has(cfg, "0x66 u32 = " + ids[1] + "\n")) << cfg << env.log();
  // Closing the page goes back to the choice of graphs.
  size_t sel = lcdtest::countOf(env.log(), "Controller: stat selection init");
  out = stroke("drag 80 100 80 50 6");
  EXPECT_TRUE(has(out, "SingleInterface: close screen")) << out;
  EXPECT_TRUE(env.waitLog("Controller: stat selection init", 15000, sel + 1)) << env.log();
}

// Page 7 from page 3: a downward drag of 39 opens it (38 does not); its
// default page holds both interfaces, a swipe towards a neighbour page
// that does not exist slides back, and an upward drag of 39 brings page 3
// back. A page none of whose interfaces is present is empty and a swipe on
// it ends (the next stroke is taken).
TEST_F(SingleInterfacePage, DownwardDragOpensAllInterfacesAndUpwardClosesIt) {
  // A slide ends with the page's own redraw period (1 s): the landed
  // picture shows within it.
  const int kLanded = 1500;
  open();
  std::string out = stroke("drag 80 20 80 58 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: 38")) << out;
  EXPECT_FALSE(has(out, "SingleInterface: open AllInterface")) << out;
  out = stroke("drag 80 20 80 59 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: 39")) << out;
  EXPECT_TRUE(has(out, "SingleInterface: open AllInterface")) << out;
  ASSERT_TRUE(env.waitLog("Controller: all interface init")) << env.log();
  std::string tiles = env.settledFrame(kLanded);
  EXPECT_TRUE(has(env.zcon("167,1 get"), "0x70 u32 = 7\n"));
  // Only one page: a left swipe slides back to the same picture.
  out = stroke("drag 120 60 40 60 6");
  EXPECT_TRUE(has(out, "TS: totalDx: -80, totalDy: 0")) << out;
  EXPECT_EQ(env.settledFrame(kLanded), tiles);
  size_t singles = lcdtest::countOf(env.log(), "Controller: single interface init");
  out = stroke("drag 80 100 80 61 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: -39")) << out;
  ASSERT_TRUE(env.waitLog("Controller: single interface init", 15000, singles + 1)) << env.log();
  EXPECT_TRUE(waitFor([&] { return has(env.zcon("167,1 get"), "0x70 u32 = 3\n"); }, 10000));

  // An entry the network service never described: the page that lists only
  // it has no tiles.
  std::string r = env.zcon("167,3 add u32:305=6");
  size_t at = r.find("STD_ID u32 = ");
  ASSERT_NE(at, std::string::npos) << r;
  std::string ghost = r.substr(at + 13, r.find('\n', at) - at - 13);
  std::string pages = env.zcon("--limit 100 167,4 getall");
  at = pages.find("STD_ID u32 = ");
  ASSERT_NE(at, std::string::npos) << pages;
  std::string page = pages.substr(at + 13, pages.find('\n', at) - at - 13);
  ASSERT_FALSE(has(env.zcon("167,4 setobj STD_ID=" + page + " 'u32[]:401=" + ghost + "'"), "ERRNO"));
  size_t alls = lcdtest::countOf(env.log(), "Controller: all interface init");
  ASSERT_FALSE(has(env.zcon("167,1 3 u32:1=7"), "ERRNO"));
  ASSERT_TRUE(env.waitLog("Controller: all interface init", 15000, alls + 1)) << env.log();
  std::string empty = env.settledFrame(kLanded);
  EXPECT_NE(empty, tiles);
  out = stroke("drag 40 60 100 60 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 60, totalDy: 0")) << out;
  EXPECT_EQ(env.settledFrame(kLanded), empty);
  out = stroke("drag 80 100 80 61 6");
  EXPECT_TRUE(has(out, "TS: totalDx: 0, totalDy: -39")) << out;
  EXPECT_TRUE(env.waitLog("Controller: single interface init", 15000, singles + 2)) << env.log();
}

// Page 3 of an idle interface (no traffic: its graph lies flat at the
// bottom) equals the independent renderer's picture byte for byte.
TEST_F(SingleInterfacePage, GoldenOfAnIdleInterface) {
  int rc = 0;
  lcdtest::run(lcdtest::python() + " -c 'import PIL' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "no python3-pil";
  std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
  std::string samples = env.root() + "/flat";
  std::string flat;
  for (int i = 0; i < 55; ++i) flat += "0 0\n";
  lcdtest::writeText(samples, flat);
  // The page shows whichever veth end comes first.
  std::string want[2];
  for (int n = 0; n < 2; ++n) {
    std::string name = n ? "ether2" : "ether1";
    std::string raw = env.root() + "/want-" + name + ".raw";
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' page3 '" + raw + "' '" + env.root() + "/want-" +
                                       name + ".png' " + name + " '" + samples + "' 2>&1",
                                   &rc);
    ASSERT_EQ(rc, 0) << out;
    want[n] = lcdtest::readText(raw);
    ASSERT_EQ(want[n].size(), 61440u);
  }
  open();
  if (waitFor([&] {
        std::string f = env.latestRaw();
        return f == want[0] || f == want[1];
      }, 15000))
    return;
  std::string got = env.root() + "/got-page3.raw";
  lcdtest::writeText(got, env.latestRaw());
  std::string diffPng = std::string(OMB_BUILD_DIR) + "/lcd-golden-page3-diff.png";
  std::string n = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/diff.py' '" + env.root() +
                               "/want-ether1.raw' '" + got + "' '" + diffPng + "' 2>&1");
  ADD_FAILURE() << "page 3: " << n << " pixels differ from the ether1 picture; see " << diffPng;
}

// Page 7 with its default page of the two idle veth ends: a tile each, the
// name beside the compact traffic graph whose flat bars lie on the last
// row, equal to the independent renderer's picture byte for byte.
TEST_F(SingleInterfacePage, GoldenOfAllInterfacesWithTiles) {
  int rc = 0;
  lcdtest::run(lcdtest::python() + " -c 'import PIL' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "no python3-pil";
  std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
  // The page lists the interfaces in whichever order they were learnt.
  const char* orders[2] = {"ether1 ether2", "ether2 ether1"};
  std::string want[2];
  for (int n = 0; n < 2; ++n) {
    std::string raw = env.root() + "/want-tiles-" + std::to_string(n) + ".raw";
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' all-tiles '" + raw + "' '" + env.root() +
                                       "/want-tiles-" + std::to_string(n) + ".png' " + orders[n] + " 2>&1",
                                   &rc);
    ASSERT_EQ(rc, 0) << out;
    want[n] = lcdtest::readText(raw);
    ASSERT_EQ(want[n].size(), 61440u);
  }
  size_t alls = lcdtest::countOf(env.log(), "Controller: all interface init");
  ASSERT_EQ(env.zcon("167,1 3 u32:1=7").find("ERRNO"), std::string::npos);
  ASSERT_TRUE(env.waitLog("Controller: all interface init", 15000, alls + 1)) << env.log();
  if (waitFor([&] {
        std::string f = env.latestRaw();
        return f == want[0] || f == want[1];
      }, 15000))
    return;
  std::string got = env.root() + "/got-tiles.raw";
  lcdtest::writeText(got, env.latestRaw());
  std::string diffPng = std::string(OMB_BUILD_DIR) + "/lcd-golden-tiles-diff.png";
  std::string n = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/diff.py' '" + env.root() +
                               "/want-tiles-0.raw' '" + got + "' '" + diffPng + "' 2>&1");
  ADD_FAILURE() << "page 7: " << n << " pixels differ from the ether1-first picture; see " << diffPng;
}

}  // namespace
