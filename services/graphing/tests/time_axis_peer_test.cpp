// The time axis of the served graphs follows the router's zone: graphing,
// webfront and the stand-ins run with TZ set (UTC and Europe/Berlin); the
// last-update time of the ring data, its record times and the page are
// local wall-clock seconds, and the daily and weekly images from webfront
// carry the axis (labels, the red midnight and Monday lines) drawn for that
// local time.
#include "services/graphing/tests/graphing_env.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "services/graphing/palette_image.h"
#include "services/graphing/render.h"
#include "services/graphing/tests/gif_check.h"
#include "services/graphing/tests/http_client.h"

using namespace graphtest;
using namespace graphing;

namespace {

const char* const kClient = "127.0.0.1";

// The axis alone, drawn for the local time `last` on the graph's palette.
PaletteImage axisFor(unsigned ring, int64_t last) {
  PaletteImage img(kGraphWidth, kGraphHeight);
  img.allocateColour(255, 255, 255);
  img.allocateColour(0, 0, 0);
  img.allocateColour(255, 0, 0);
  drawTimeAxis(img, ring, last);
  return img;
}

struct Rgb {
  const std::vector<uint8_t>& v;
  bool is(int x, int y, uint8_t r, uint8_t g, uint8_t b) const {
    size_t i = (size_t(y) * kGraphWidth + size_t(x)) * 3;
    return v[i] == r && v[i + 1] == g && v[i + 2] == b;
  }
};

// Pixels of the axis `ref` the served image lacks: labels (black, under the
// plot) and red lines (columns red from top to bottom in `ref`, which the
// curves may cross but not hide).
unsigned axisMisses(const PaletteImage& ref, const std::vector<uint8_t>& served) {
  Rgb s{served};
  unsigned misses = 0;
  for (int y = 150; y < kGraphHeight; ++y)
    for (int x = 0; x < kGraphWidth; ++x)
      if (ref.pixel(x, y) == 1 && !s.is(x, y, 0, 0, 0)) ++misses;
  for (int x = 0; x < kGraphWidth; ++x) {
    if (ref.pixel(x, 80) != 2) continue;
    int red = 0;
    for (int y = 11; y <= 149; ++y) red += s.is(x, y, 255, 0, 0);
    if (red < 40) misses += 100;
  }
  return misses;
}

class TimeAxis : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    oldTz = getenv("TZ") ? getenv("TZ") : "";
    hadTz = getenv("TZ") != nullptr;
    setenv("TZ", GetParam(), 1);
    tzset();
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    // Mid-morning UTC, far from midnight in both zones: near a day's edge
    // the daily axes of the two zones can fall on the same pixels.
    int64_t ofDay = int64_t(time(nullptr) % 86400);
    env.moveWall((10 * 3600 - ofDay + 86400) % 86400);
    env.startFakes();
    ASSERT_TRUE(env.makeIfaces(1u));
    env.startGraphing();
    ASSERT_NE(env.add(SERVICE, H_IFACE_RULES, ruleFor("127.0.0.0/8")), 0u) << env.log();
    env.startWebfront();
  }
  void TearDown() override {
    env.tearDown();
    if (hadTz)
      setenv("TZ", oldTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  zl::message ring(unsigned index) {
    zl::message m;
    m.set(K_RING_NAME, "ether1");
    m.set(K_RING_INDEX, index);
    m.set(K_CLIENT, clientAddr(kClient));
    return env.command(SERVICE, H_IFACE_DATA, C_IFACE_RING, m);
  }

  Env env;
  std::string oldTz;
  bool hadTz = false;
};

TEST_P(TimeAxis, AxisAndTimesAreLocalWallClock) {
  auto count = [&] {
    uint32_t n = ring(1).get(K_RING_COUNT, 0u);
    return n > 0x7fffffffu ? 0u : n;
  };
  env.feedUntil(count, 2);
  ASSERT_GE(count(), 2u) << env.log();

  // The last update: the test clock's UTC plus the zone's offset now (the
  // sample is a few seconds old at most; the zones differ by an hour).
  zl::message r = ring(1);
  int64_t wall = int64_t(int32_t(r.get(K_RING_WALL, 0u)));
  time_t utc = time(nullptr) + time_t(env.wallSec);
  struct tm lt;
  ASSERT_TRUE(localtime_r(&utc, &lt));
  int64_t local = int64_t(utc) + lt.tm_gmtoff;
  EXPECT_LE(local - wall, 120) << GetParam() << ": wall " << wall << " local now " << local;
  EXPECT_GE(local - wall, 0) << GetParam();
  // The newest record carries the same time.
  const vector<uint32_t>* data = r.find(K_RING_DATA);
  ASSERT_TRUE(data && data->size() >= 3);
  EXPECT_EQ(int64_t(int32_t((*data)[data->size() - 3])), wall);

  // The page says the same time.
  time_t w = time_t(wall);
  struct tm shown;
  char text[64];
  ASSERT_TRUE(gmtime_r(&w, &shown) && asctime_r(&shown, text));
  std::string expect(text, strlen(text) - 1);
  HttpReply page = httpGet(env.root + "/curl", "/graphs/iface/ether1/", kClient);
  EXPECT_NE(page.body.find("Last update: " + expect + "\n"), std::string::npos) << page.body;

  // The daily and weekly images carry the axis of the local time.
  for (unsigned index : {1u, 2u}) {
    SCOPED_TRACE(index == 1 ? "daily" : "weekly");
    HttpReply img = httpGet(env.root + "/curl", index == 1 ? "/graphs/iface/ether1/daily.gif"
                                                           : "/graphs/iface/ether1/weekly.gif", kClient);
    ASSERT_EQ(img.status, 200);
    gifcheck::Decoded d = gifcheck::decode(img.body);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.rgb.size(), size_t(kGraphWidth) * kGraphHeight * 3);
    EXPECT_EQ(axisMisses(axisFor(index, wall), d.rgb), 0u);
    if (lt.tm_gmtoff != 0) {
      // The axis of UTC is not the one drawn.
      EXPECT_GT(axisMisses(axisFor(index, wall - lt.tm_gmtoff), d.rgb), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeAxis, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param).find('/') == std::string::npos ? "Utc" : "Berlin";
                         });

}  // namespace
