// A traffic graph of fixed samples drawn by the panel equals, byte for
// byte, the one that the independent renderer (golden/render.py) draws
// from the same samples: grid, time mark, filled smooth lines, labels.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "services/lcd/color_scheme.h"
#include "services/lcd/font.h"
#include "services/lcd/stats_series.h"
#include "services/lcd/tests/lcd_test_util.h"
#include "tests/support/files.h"

TEST(GraphGolden, FixedSamplesMatchTheRenderer) {
  int rc = 0;
  lcdtest::run(lcdtest::python() + " -c 'import PIL' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "no python3-pil";
  struct Case {
    const char* name;
    double base, swing;
  } cases[] = {{"mbit", 30e6, 25e6}, {"small", 30, 14}, {"flat", 0, 0}};
  for (const Case& c : cases) {
    lcd::Graph g(0, lcd::IntervalSet::get());
    g.addSeries(0, lcd::color(lcd::kTxLine), lcd::color(lcd::kTxFill));
    g.addSeries(1, lcd::color(lcd::kRxLine), lcd::color(lcd::kRxFill));
    lcdtest::TempDir d;
    std::string samples;
    for (int i = 0; i < 55; ++i) {
      uint64_t tx = uint64_t(c.base + c.swing * sin(i / 4.0));
      uint64_t rx = uint64_t(c.base + c.swing * cos(i / 6.0) / 2);
      zl::message s;
      s.set(zl::u64_id(0), tx);
      s.set(zl::u64_id(1), rx);
      g.addSample(s);
      samples += std::to_string(tx) + " " + std::to_string(rx) + "\n";
    }
    testsupport::writeText(d / "samples", samples);
    g.rescale(0);
    lcd::FontInfo font(0);
    lcd::Canvas canvas(160, 100, lcd::color(lcd::kBackground), &font);
    g.draw(canvas, false);
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' graph '" + (d / "want.raw") + "' - '" +
                                       (d / "samples") + "' 2>&1",
                                   &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string want = testsupport::readText(d / "want.raw");
    std::string got(reinterpret_cast<const char*>(canvas.pixels()), canvas.byteCount());
    ASSERT_EQ(want.size(), got.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) bad += want[i] != got[i];
    EXPECT_EQ(bad, 0) << c.name << ": bytes differ";
  }
}
