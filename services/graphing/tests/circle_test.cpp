// The data circle: ring advance, traffic rates and their two-record form,
// export windows, restore, statistics and rebase.
#include <gtest/gtest.h>

#include <vector>

#include "services/graphing/circle.h"
#include "services/graphing/clock.h"

using namespace graphing;

namespace {

std::vector<uint32_t> std_(const vector<uint32_t>& v) { return std::vector<uint32_t>(v.begin(), v.end()); }

class Circle : public ::testing::Test {
 protected:
  void SetUp() override { setRecording(true); }
  void TearDown() override { setRecording(false); }
};

Record counter(uint32_t v) { return Record{0, {v, 0, 0, 0}}; }

const uint32_t BIT31 = 0x80000000u;

// A traffic item whose day ring saw `bytes` more In bytes in dt seconds.
void trafficStep(CircleItem& item, int32_t t0, int32_t dt, uint64_t bytesIn, uint64_t bytesOut) {
  item.addTraffic(t0, 1000, 1000, 0);
  item.addTraffic(t0 + dt, 1000 + bytesIn, 1000 + bytesOut, 0);
}

}  // namespace

TEST_F(Circle, EachRingAdvancesAtItsOwnInterval) {
  // Counter samples every 300 s for 40 days: each ring takes one per interval
  // and keeps what its span shows.
  CircleItem item(EntryKind::Counter);
  const int samples = 40 * 288;
  for (int i = 0; i < samples; ++i) ASSERT_TRUE(item.addSample(1000 + 300 * i, counter(i), 5000 + 300 * i));
  const int32_t last = 1000 + 300 * (samples - 1);
  struct Case {
    unsigned ring;
    unsigned expect;  // exported samples
  } cases[] = {
      {RING_DAY, 384},    // 385 kept; the one exactly a span older than the newest is not shown
      {RING_WEEK, 384},   // one per 1800 s over 40 days: more than fit
      {RING_MONTH, 384},  // 480 taken over 40 days
      {RING_YEAR, 40},    // one a day
  };
  for (const Case& c : cases) {
    vector<uint32_t> out;
    EXPECT_EQ(item.exportRing(c.ring, 0, out), c.expect) << "ring " << c.ring;
    ASSERT_EQ(out.size(), 2 * c.expect);
    EXPECT_EQ(int32_t(out[out.size() - 2]), c.ring == RING_DAY ? last : int32_t(out[out.size() - 2]));
    for (size_t k = 2; k < out.size(); k += 2)
      EXPECT_EQ(int32_t(out[k] - out[k - 2]), ringInterval(c.ring)) << "ring " << c.ring << " at " << k;
    EXPECT_GT(int64_t(int32_t(out[0])), int64_t(item.ring(c.ring)->lastTime()) - ringSpan(c.ring));
  }
  EXPECT_EQ(item.upTime, last);
  EXPECT_EQ(item.wallTime, 5000 + 300 * (samples - 1));
  // The wall-clock export moves every time by wallTime - upTime.
  vector<uint32_t> wall;
  item.exportRing(RING_DAY, item.wallTime - item.upTime, wall);
  EXPECT_EQ(int32_t(wall[wall.size() - 2]), item.wallTime);
}

TEST_F(Circle, TrafficRatesCountersAndTheirLimits) {
  const uint64_t ALL = NO_COUNTER;
  struct Case {
    const char* what;
    uint64_t in0, in1;
    int32_t dt;
    bool second;          // the second add writes (reports true)
    unsigned records;     // records in the day ring
    uint64_t rateIn;      // summarised In maximum
    uint64_t speed = 1000000000;  // the interface's bits/s
  } cases[] = {
      {"plain rate", 0, 3000, 300, true, 1, 80},
      {"same second uses dt 1", 0, 100, 0, true, 1, 800},
      // A 32-bit counter's wrap: (2^32 - 5000 + 300) bytes in 300 s.
      {"32-bit wrap within the speed", 5000, 300, 300, true, 1, 114532328},
      {"32-bit wrap at exactly the speed", 5000, 300, 300, true, 1, 114532328, 114532328},
      {"went back faster than the speed: a reset", 5000, 300, 300, true, 1, 8, 100000000},
      {"went back, speed unknown: a reset", 5000, 300, 300, true, 1, 8, 0},
      {"64-bit counter went back: a reset", ALL - 1 - 100, 3000, 300, true, 1, 80},
      {"above 32 bits back below: a reset", 0x100000010ull, 3000, 300, true, 1, 80},
      {"largest one-record rate", 0, 0x7ffffff8u / 8, 1, true, 1, 0x7ffffff8u},
      {"2^31 needs two records", 0, 0x80000000u / 8, 1, true, 2, 0x80000000u},
      {"400 Gbit/s", 0, 50000000000ull, 1, true, 2, 400000000000ull},
      {"beyond 62 bits saturates", 0, ALL - 1, 1, true, 2, TWO_SLOT_MAX},
      {"all-ones is no value", 0, ALL, 300, false, 0, 0},
  };
  for (const Case& c : cases) {
    CircleItem item(EntryKind::Traffic);
    EXPECT_TRUE(item.addTraffic(100, c.in0, 0, 0, c.speed)) << c.what;  // primes only
    EXPECT_EQ(item.ring(RING_DAY)->size(), 0u) << c.what;
    EXPECT_EQ(item.addTraffic(100 + c.dt, c.in1, 0, 0, c.speed), c.second) << c.what;
    EXPECT_EQ(item.ring(RING_DAY)->size(), c.records) << c.what;
    EXPECT_EQ(item.ring(RING_DAY)->extensions(), c.records > 1 ? 1u : 0u) << c.what;
    vector<SeriesStat> st = item.summarise(RING_DAY);
    EXPECT_EQ(st[0].max, c.rateIn) << c.what;
    EXPECT_EQ(st[0].avg, c.rateIn) << c.what;  // a pair is one sample
    EXPECT_EQ(st[0].cur, c.rateIn) << c.what;
    vector<uint32_t> out;
    EXPECT_EQ(item.exportRing(RING_DAY, 0, out), c.records ? 1u : 0u) << c.what;
  }
}

TEST_F(Circle, NothingIsRecordedWhileRecordingIsOff) {
  setRecording(false);
  CircleItem t(EntryKind::Traffic), n(EntryKind::Counter);
  EXPECT_FALSE(t.addTraffic(1, 1, 1, 0));
  EXPECT_FALSE(n.addSample(1, counter(1), 0));
  EXPECT_TRUE(n.ring(RING_DAY)->empty());
  EXPECT_EQ(t.ring(RING_DAY)->lastIn(), NO_COUNTER);
}

TEST_F(Circle, FullTrafficRingGrowsAndShrinksWithPairs) {
  // Fill the day ring with one record a step, then overwrite: a pair over a
  // single record grows the ring by one, a single over a pair shrinks it.
  CircleItem item(EntryKind::Traffic);
  uint64_t in = 0;
  int32_t t = 0;
  auto step = [&](uint64_t bytes) {
    in += bytes;
    t += 300;
    item.addTraffic(t, in, 0, 0);
  };
  item.addTraffic(t, in, 0, 0);
  for (int i = 0; i < 386; ++i) step(300);
  SampleRing* day = item.ring(RING_DAY);
  ASSERT_EQ(day->size(), 386u);
  const uint64_t big = 0x100000000ull * 300 / 8;  // 2^32 bits/s over 300 s
  step(big);
  EXPECT_EQ(day->size(), 387u);
  EXPECT_EQ(day->extensions(), 1u);
  for (int i = 0; i < 385; ++i) step(300);  // round the ring back to the pair
  EXPECT_EQ(day->size(), 387u);
  step(300);  // a single record over the pair's first
  EXPECT_EQ(day->size(), 386u);
  EXPECT_EQ(day->extensions(), 0u);
  for (const Record& r : day->records()) EXPECT_EQ(r.v[0], 8u);
  // Ring order stays time order from the oldest.
  vector<Record> recs = day->records();
  for (size_t i = 1; i < recs.size(); ++i) EXPECT_GT(recs[i].time, recs[i - 1].time);
}

TEST_F(Circle, RestoreKeepsPairsWholeAndWindowsInclusive) {
  struct Case {
    const char* what;
    vector<uint32_t> stored;  // triples time, In, Out
    int32_t from, to;
    vector<uint64_t> maxIn;   // expected summarised In max, empty = ring empty
    unsigned ext;
  } cases[] = {
      {"200 Gbit/s pair kept whole",
       {100, BIT31 | uint32_t(200000000000ull >> 31), 5, 100, uint32_t(200000000000ull & 0x7fffffff), 0}, 0, 1000,
       {200000000000ull}, 1},
      {"largest pair", {100, 0xffffffffu, 0, 100, 0x7fffffffu, 0}, 0, 1000, {TWO_SLOT_MAX}, 1},
      {"lone first record", {100, BIT31 | 7, 5}, 0, 1000, {0x7fffffffu}, 0},
      {"window ends included", {100, 1, 1, 200, 2, 2, 300, 3, 3}, 100, 300, {3}, 0},
      {"outside the window", {100, 1, 1, 200, 2, 2, 300, 3, 3}, 101, 299, {2}, 0},
      {"same time without bit 31 keeps the first", {100, 4, 4, 100, 9, 9}, 0, 1000, {4}, 0},
      {"partial triple ignored", {100, 4, 4, 200}, 0, 1000, {4}, 0},
  };
  for (const Case& c : cases) {
    SampleRing r(EntryKind::Traffic, RING_DAY);
    r.restore(c.stored, 0, c.from, c.to);
    EXPECT_EQ(r.extensions(), c.ext) << c.what;
    vector<SeriesStat> st = r.summarise();
    EXPECT_EQ(st[0].max, c.maxIn[0]) << c.what;
    EXPECT_EQ(r.lastIn(), NO_COUNTER) << c.what;  // the first sample after a restart primes
  }
}

TEST_F(Circle, StoreRecordRoundTrip) {
  CircleItem a(EntryKind::Traffic);
  uint64_t in = 0, out = 0;
  for (int i = 0; i < 600; ++i) {
    in += (i % 7 == 0) ? 20000000000ull : 1000 * i;  // every seventh step above 100 Gbit/s over 300 s... and below
    out += 500;
    a.addTraffic(300 * i, in, out, 1000000 + 300 * i);
  }
  zl::message rec;
  a.save(rec);
  vector<unsigned char> flat = rec.flatten();
  ASSERT_FALSE(flat.empty());
  zl::message back;
  ASSERT_TRUE(back.unflatten(flat));
  CircleItem b(EntryKind::Traffic);
  ASSERT_TRUE(b.load(back));
  EXPECT_EQ(b.upTime, a.upTime);
  EXPECT_EQ(b.wallTime, a.wallTime);
  for (unsigned i = 1; i <= RING_COUNT; ++i) {
    vector<uint32_t> x, y;
    EXPECT_EQ(a.exportRing(i, 0, x), b.exportRing(i, 0, y)) << i;
    EXPECT_EQ(std_(x), std_(y)) << i;
    EXPECT_EQ(a.ring(i)->extensions(), b.ring(i)->extensions()) << i;
    vector<SeriesStat> sa = a.summarise(i), sb = b.summarise(i);
    EXPECT_EQ(sa[0].max, sb[0].max);
    EXPECT_EQ(sa[0].avg, sb[0].avg);
  }
  // A record missing a ring leaves the item empty.
  zl::message broken = back;
  broken.remove(storeRingKey(RING_MONTH));
  CircleItem c(EntryKind::Traffic);
  EXPECT_FALSE(c.load(broken));
  EXPECT_TRUE(c.ring(RING_DAY)->empty());
}

TEST_F(Circle, RebaseAfterTheClockMovedWhileStopped) {
  // An item last updated at uptime 50000 (wall 1e6); the service restarts at
  // uptime 200. Wall-clock times of the kept records stay what they were.
  struct Case {
    const char* what;
    int32_t downFor;        // wall seconds between the last update and the restart
    unsigned dayKept;       // day records kept
  } cases[] = {
      {"an hour down", 3600, 100},
      {"two days down: the day ring empties", 2 * 86400, 0},
      {"clock set back an hour: the last hour is dropped", -3600, 88},
  };
  for (const Case& c : cases) {
    CircleItem item(EntryKind::Counter);
    for (int i = 0; i < 100; ++i) item.addSample(50000 - 300 * (99 - i), counter(i), 1000000 - 300 * (99 - i));
    vector<uint32_t> before;
    item.exportRing(RING_DAY, item.wallTime - item.upTime, before);
    item.rebase(200, 1000000 + c.downFor);
    vector<uint32_t> after;
    EXPECT_EQ(item.exportRing(RING_DAY, item.wallTime - item.upTime, after), c.dayKept) << c.what;
    // The kept records are the oldest ones, at their old wall-clock times.
    EXPECT_EQ(std_(after), std_(before).size() >= after.size()
                               ? std::vector<uint32_t>(before.begin(), before.begin() + after.size())
                               : std_(before)) << c.what;
    if (c.dayKept) {
      EXPECT_EQ(item.upTime, int32_t(after[after.size() - 2]) - (item.wallTime - item.upTime));
    }
    if (c.dayKept == 100) {
      EXPECT_EQ(item.upTime, 200 - c.downFor);
    }
    for (unsigned i = 1; i <= RING_COUNT; ++i)
      for (const Record& r : item.ring(i)->records()) EXPECT_LE(r.time, 200) << c.what;
  }
}

TEST_F(Circle, StatisticsJoinPairsAndRoundAverages) {
  SampleRing r(EntryKind::Traffic, RING_DAY);
  // 10, then a pair of 2^32, then 11: average (10 + 2^32 + 11) / 3 rounded.
  const uint64_t big = 0x100000000ull;
  vector<uint32_t> stored = {100, 10, 1, 200, BIT31 | uint32_t(big >> 31), 2, 200, uint32_t(big & 0x7fffffff), 0,
                             300, 11, 3};
  r.restore(stored, 0, 0, 1000);
  vector<SeriesStat> st = r.summarise();
  EXPECT_EQ(st[0].max, big);
  EXPECT_EQ(st[0].avg, (10 + big + 11 + 1) / 3);
  EXPECT_EQ(st[0].cur, 11u);
  EXPECT_EQ(st[1].max, 3u);
  EXPECT_EQ(st[1].avg, 2u);
  // The current value of a ring ending in a pair is the joined value.
  SampleRing p(EntryKind::Traffic, RING_DAY);
  p.restore(vector<uint32_t>(stored.begin(), stored.begin() + 9), 0, 0, 1000);
  EXPECT_EQ(p.summarise()[0].cur, big);
  EXPECT_EQ(SampleRing(EntryKind::Counter, RING_DAY).summarise()[0].avg, 0u);
}

TEST_F(Circle, HandedOverRingsRefuseAdds) {
  CircleItem a(EntryKind::Traffic), b(EntryKind::Traffic);
  trafficStep(a, 0, 300, 3000, 3000);
  a.handOver(b);
  EXPECT_FALSE(a.addTraffic(600, 9000, 9000, 0));
  EXPECT_TRUE(b.addTraffic(600, 9000, 9000, 0));
  EXPECT_EQ(b.ring(RING_DAY)->size(), 2u);
}
