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

// Feeds the same integer samples to the panel's graph and, through a text file, to the Python
// renderer, then counts the bytes in which the two pictures differ. Both tests skip when PIL
// cannot be imported. The interval set is shared between them, so a test that changes the current
// interval has to put it back.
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
      // base must not be below swing, since converting a negative double to an unsigned type is
      // undefined. For "mbit" the values stay within 5 and 55 million; the cast drops fractions,
      // and the text file gets the same whole numbers.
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
    // The loop below indexes want by the length of got, so unequal lengths must stop the test
    // here.
    ASSERT_EQ(want.size(), got.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) bad += want[i] != got[i];
    EXPECT_EQ(bad, 0) << c.name << ": bytes differ";
  }
}

// A signal-level graph shown at "Min" and "Hour" (one point per 300
// seconds, averaged as signed values), with the link up and down: grid, the
// interval's marks and step, the filled smooth line over -82..-32, "no link"
// and the unit-less labels.
TEST(GraphGolden, LevelGraphAtItsIntervalsMatchesTheRenderer) {
  int rc = 0;
  lcdtest::run(lcdtest::python() + " -c 'import PIL' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "no python3-pil";
  // One sample is added per second, so seconds is also the sample count. 300 * 30 + 17 gives
  // thirty full points and 17 samples of an unfinished one, while 300 * 20 ends exactly on a
  // point.
  struct Case {
    const char* name;
    uint32_t interval;
    unsigned seconds;
    bool linkUp;
  } cases[] = {{"min", 1, 55, true}, {"hour-nolink", 2, 300 * 30 + 17, false}, {"hour", 2, 300 * 20, true}};
  lcd::IntervalSet& set = lcd::IntervalSet::get();
  for (const Case& c : cases) {
    lcd::LevelGraph g(-82, -32, set);
    g.addSeries(7, lcd::color(lcd::kSignalLine), lcd::color(lcd::kSignalFill));
    g.setLinkUp(c.linkUp);
    lcdtest::TempDir d;
    std::string samples;
    // The wave is centred on -57, the middle of -82..-32, and its swing of 32 exceeds the 25 to
    // either end. Subtracting i % 7 makes neighbouring samples uneven.
    for (unsigned i = 0; i < c.seconds; ++i) {
      // Swings past both ends of the range, with odd sums per 300 seconds.
      int32_t v = int32_t(-57 + 32 * sin(i / (c.interval == 1 ? 5.0 : 900.0))) - int32_t(i % 7);
      zl::message r;
      // The level travels as its unsigned bit pattern, -57 as 4294967239, so averaging these
      // without turning them back to signed would give nonsense. The text file carries the signed
      // number.
      r.set(zl::u32_id(7), uint32_t(v));
      g.addSample(r);
      samples += std::to_string(v) + "\n";
    }
    testsupport::writeText(d / "samples", samples);
    // The interval is chosen only after all samples are in, so the graph has to collect the points
    // of an interval that is not current.
    set.setCurrent(c.interval);
    lcd::FontInfo font(0);
    lcd::Canvas canvas(160, 100, lcd::color(lcd::kBackground), &font);
    g.draw(canvas, false);
    // Restored before the assertions, which may return early and would otherwise leave the shared
    // set at this case's interval.
    set.setCurrent(1);
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    // When set, this names the directory that receives the renderer's PNG and the panel's raw
    // bytes.
    const char* keep = getenv("LCD_GOLDEN_KEEP");
    std::string png = keep ? std::string(keep) + "/level-" + c.name + ".png" : "-";
    std::string out = lcdtest::run(lcdtest::python() + " '" + dir + "/tests/golden/render.py' '" + dir +
                                       "/fonts/font_tables.cpp' level '" + (d / "want.raw") + "' '" + png + "' '" +
                                       (d / "samples") + "' " + std::to_string(c.interval) + " " +
                                       (c.linkUp ? "up" : "down") + " 2>&1",
                                   &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string want = testsupport::readText(d / "want.raw");
    std::string got(reinterpret_cast<const char*>(canvas.pixels()), canvas.byteCount());
    ASSERT_EQ(want.size(), got.size());
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) bad += want[i] != got[i];
    EXPECT_EQ(bad, 0) << c.name << ": bytes differ";
    // Reached after a mismatch too, since EXPECT does not end the test.
    if (keep) testsupport::writeText(std::string(keep) + "/level-" + c.name + ".raw", got);
  }
}
