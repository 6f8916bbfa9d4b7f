// Samples from counters, their consolidation over the four intervals, the
// graph scale and the axis labels.
#include <gtest/gtest.h>

#include "services/lcd/link_stats.h"
#include "services/lcd/stats_series.h"

using lcd::Graph;
using lcd::IntervalSet;
using lcd::LastCounters;
using lcd::LinkCounters;

// Bytes become bits and packets stay plain differences, with the sent side under the lower id of
// each pair. In the second step txBytes goes from 1000 to 3000, so field 0 holds 2000 * 8 = 16000.
TEST(Sample, DeltasOf64BitCountersAndResets) {
  struct Step {
    uint64_t rxB, txB, rxP, txP;
    bool sample;
    uint64_t txBits, rxBits;
    uint32_t txPk, rxPk;
  } steps[] = {
      {1000, 1000, 10, 10, false, 0, 0, 0, 0},          // first reading: base only
      {1500, 3000, 15, 30, true, 16000, 4000, 20, 5},
      // Above 2^32: no 32-bit wrap anywhere.
      {5000000000ull, 6000000000ull, 20, 40, true, (6000000000ull - 3000) * 8, (5000000000ull - 1500) * 8, 10, 5},
      // A counter that goes down was reset: no sample, no spike.
      {10, 10, 1, 1, false, 0, 0, 0, 0},
      {110, 20, 2, 3, true, 80, 800, 2, 1},
  };
  // Shared by all steps, since each delta is taken against the reading before it. The reading that
  // is refused as a reset still becomes the new base: the last step gives (110 - 10) * 8 = 800
  // received bits.
  LastCounters last;
  for (const Step& s : steps) {
    LinkCounters c;
    c.rxBytes = s.rxB;
    c.txBytes = s.txB;
    c.rxPackets = s.rxP;
    c.txPackets = s.txP;
    zl::message m;
    ASSERT_EQ(lcd::computeSample(last, c, m), s.sample) << s.rxB;
    if (!s.sample) continue;
    EXPECT_EQ(m.get(zl::u64_id(0), uint64_t(0)), s.txBits);
    EXPECT_EQ(m.get(zl::u64_id(1), uint64_t(0)), s.rxBits);
    EXPECT_EQ(m.get(zl::u32_id(2), 0u), s.txPk);
    EXPECT_EQ(m.get(zl::u32_id(3), 0u), s.rxPk);
  }
  // The old rule's example (1000 -> 10 bytes) gives no sample at all.
  LastCounters l;
  LinkCounters a, b;
  a.txBytes = 1000;
  b.txBytes = 10;
  zl::message m;
  lcd::computeSample(l, a, m);
  EXPECT_FALSE(lcd::computeSample(l, b, m));
}

// An "Hour" point is the average of 300 samples. With 299 the newest entry is still the initial 0;
// the 300th sample completes the point and 10 appears.
TEST(Series, ConsolidationByAveraging) {
  IntervalSet& set = IntervalSet::get();
  struct Case {
    unsigned samples;
    bool hourPoint;
  } cases[] = {{299, false}, {300, true}};
  for (const Case& c : cases) {
    Graph g(1, set);
    g.addSeries(2, 0xffffffff, 0x80ffffff);
    zl::message s;
    s.set(zl::u32_id(2), 10u);
    for (unsigned i = 0; i < c.samples; ++i) g.addSample(s);
    const auto& min = g.series()[0]->history(1);
    const auto& hour = g.series()[0]->history(2);
    // The histories have their full length from the start, 55 and 28 entries, and do not grow as
    // points arrive.
    EXPECT_EQ(min.size(), 55u);
    EXPECT_EQ(min.back(), 10u);
    EXPECT_EQ(hour.size(), 28u);
    EXPECT_EQ(hour.back(), c.hourPoint ? 10u : 0u) << c.samples;
    // The entry before the newest stays 0, so the 300 samples produced one point and not several.
    EXPECT_EQ(hour[26], 0u);
  }
  // 300 x 12 x 24 seconds reach one "Weekly" point.
  Graph g(0, set);
  g.addSeries(0, 0xffffffff, 0x80ffffff);
  zl::message s;
  // The value is above 2^32, so a 32-bit sum or average at any of the levels would spoil the
  // result.
  s.set(zl::u64_id(0), uint64_t(7000000000ull));
  for (unsigned i = 0; i < 300u * 12u * 24u; ++i) g.addSample(s);
  EXPECT_EQ(g.series()[0]->history(4).back(), 7000000000ull);
  EXPECT_EQ(g.series()[0]->history(4)[17], 0u);
}

// The top of the axis is 4 * multiplier * 10^exponent, with a multiplier of 1, 2 or 5, and it must
// lie above the largest sample. For 45 a top of 4 * 1 * 10 = 40 is too low, so 4 * 2 * 10 = 80 is
// taken. A sample of 4 gives 8, because a top equal to the sample is not enough.
TEST(Series, NiceScale) {
  struct Case {
    uint64_t max;
    int multiplier, exponent;
    uint64_t top;
  } cases[] = {{0, 1, 0, 4}, {3, 1, 0, 4}, {4, 2, 0, 8}, {45, 2, 1, 80}, {999, 5, 2, 2000},
               {1000, 5, 2, 2000}, {19999, 5, 3, 20000}, {600000000, 2, 8, 800000000}};
  for (const Case& c : cases) {
    Graph g(0, IntervalSet::get());
    g.addSeries(0, 0xffffffff, 0x80ffffff);
    zl::message s;
    s.set(zl::u64_id(0), c.max);
    g.addSample(s);
    g.rescale(0);
    EXPECT_EQ(g.axis().multiplier, c.multiplier) << c.max;
    EXPECT_EQ(g.axis().exponent, c.exponent) << c.max;
    EXPECT_EQ(g.axis().maximum, c.top) << c.max;
  }
  Graph g(0, IntervalSet::get());
  // A maximum passed in is used as it is and not rounded up to a nice step; the rule above would
  // give 2000000000 here.
  g.rescale(1, 1000000000);
  EXPECT_EQ(g.axis().maximum, 1000000000u);
}

TEST(Series, ScaledHeightsAndUnits) {
  Graph g(0, IntervalSet::get());
  g.rescale(1, 80);
  EXPECT_EQ(g.scaled(0, 100), 0u);
  EXPECT_EQ(g.scaled(40, 100), 49u);   // 40 * 99 / 80
  EXPECT_EQ(g.scaled(80, 100), 99u);
  EXPECT_EQ(g.scaled(1000, 100), 99u);  // above the top: the top row
  struct Unit {
    int kind, exponent;
    const char* unit;
  } units[] = {{0, 1, "bps"}, {0, 4, "kbps"}, {0, 6, "Mbps"}, {0, 9, "Gbps"}, {0, 12, ""},
               {1, 0, "pps"}, {1, 5, "kpps"}, {2, 3, ""}};
  // Kinds 0 and 1 choose their prefix by the exponent, as in 4 for kbps and 6 for Mbps. An
  // exponent of 12 has no unit, and kind 2 has none even at 3.
  for (const Unit& u : units) EXPECT_STREQ(lcd::axisUnit(u.kind, u.exponent), u.unit);
}

// Signal levels are signed: their averages over "Hour", "Daily" and
// "Weekly" stay negative, divided towards zero, and the axis keeps the range
// it was given.
TEST(LevelGraph, SignedAveragesOverTheFourIntervals) {
  IntervalSet& set = IntervalSet::get();
  struct Case {
    const char* name;
    unsigned seconds;
    int32_t first, second;  // the first half of every 300 seconds, the second
    int32_t hour, daily, weekly;
  } cases[] = {
      {"flat -60", 300, -60, -60, -60, -82, -82},
      {"-61/-60 gives -60.5, towards zero", 300, -61, -60, -60, -82, -82},
      {"-1/0 gives -0.5, towards zero", 300, -1, 0, 0, -82, -82},
      {"299 seconds: no point yet", 299, -40, -40, -82, -82, -82},
      {"one hour", 300 * 12, -70, -70, -70, -70, -82},
      {"one day", 300 * 12 * 24, -45, -46, -45, -45, -45},
  };
  for (const Case& c : cases) {
    // The lower bound, -82, also fills the histories before any point exists. That is why the
    // cases expect -82 at each level that the given number of seconds does not complete.
    lcd::LevelGraph g(-82, -32, set);
    g.addSeries(7, 0xff00ff00u, 0xff008000u);
    for (unsigned i = 0; i < c.seconds; ++i) {
      zl::message r;
      // The level travels as the bits of an unsigned field, -60 as 4294967236, and the graph has
      // to read it back as signed. Each 300 seconds hold 150 samples of either value: -61 and -60
      // sum to -18150, and -18150 / 300 is cut to -60.
      r.set(zl::u32_id(7), uint32_t(i % 300 < 150 ? c.first : c.second));
      g.addSample(r);
    }
    const lcd::SeriesOf<int32_t>& s = *g.series()[0];
    EXPECT_EQ(s.history(1).size(), 55u);
    EXPECT_EQ(s.history(2).size(), 28u);
    EXPECT_EQ(s.history(3).size(), 28u);
    EXPECT_EQ(s.history(4).size(), 19u);
    EXPECT_EQ(s.history(2).back(), c.hour) << c.name;
    EXPECT_EQ(s.history(3).back(), c.daily) << c.name;
    EXPECT_EQ(s.history(4).back(), c.weekly) << c.name;
    EXPECT_EQ(g.axis().minimum, -82);
    EXPECT_EQ(g.axis().maximum, -32);
    EXPECT_EQ(g.axis().kind, 2);
  }
}
