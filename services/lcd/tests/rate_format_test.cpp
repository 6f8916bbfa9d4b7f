// The slideshow's rate texts at the edges of each unit, and the aggregate
// rates built from the interfaces' rate reports.
#include <gtest/gtest.h>

#include <string>

#include "services/lcd/rate_format.h"

namespace {

TEST(RateFormat, BitRates) {
  struct {
    uint64_t v;
    const char* text;
  } cases[] = {
      {0, "   0 bps"},          {999, " 999 bps"},           {1000, "   1 kbps"},
      {4999999, "4999 kbps"},    {5000000, "  5.0 Mbps"},     {12345678, " 12.3 Mbps"},
      {499999998, "499.9 Mbps"}, {499999999, " 499 Mbps"},    {4999999998ull, "4999 Mbps"},
      {4999999999ull, "  4.9 Gbps"}, {12500000000ull, " 12.5 Gbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(lcd::formatBitRate(c.v).c_str()), c.text) << c.v;
}

TEST(RateFormat, PacketRatesUseKppsBelowAMillion) {
  struct {
    uint64_t v;
    const char* text;
  } cases[] = {
      {0, "   0 pps"},         {4999, "4999 pps"},          {5000, "  5.0 kpps"},
      {250000, "250.0 kpps"},   {499999, "499.9 kpps"},      {600000, "600.0 kpps"},
      {999999, "999.9 kpps"},   {1000000, "   1 Mpps"},      {4999999998ull, "4999 Mpps"},
      {4999999999ull, "  4.9 Gpps"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(lcd::formatPacketRate(c.v).c_str()), c.text) << c.v;
}

zl::message report(uint64_t tx, uint64_t rx, uint32_t txp, uint32_t rxp) {
  zl::message m;
  m.set(zl::u64_id(0), tx);
  m.set(zl::u64_id(1), rx);
  m.set(zl::u32_id(2), txp);
  m.set(zl::u32_id(3), rxp);
  return m;
}

// Four interfaces: the first round of reports is shown as it is; each later
// update is the mean of exactly the ten rounds after the previous one, so a
// first round far from the rest leaves no trace in the second update.
TEST(AggregateRates, EachUpdateDividesExactlyTheReportsItSums) {
  lcd::AggregateRates a;
  a.clear();
  int updates = 0;
  for (int i = 0; i < 4; ++i) updates += a.add(report(8000, 16000, 100, 200), 4, true);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(a.txBps(), 32000u);
  EXPECT_EQ(a.rxBps(), 64000u);
  EXPECT_EQ(a.txPps(), 400u);
  EXPECT_EQ(a.rxPps(), 800u);
  for (int i = 0; i < 39; ++i) updates += a.add(report(1000, 2000, 10, 20), 4, false);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(a.txBps(), 32000u);
  updates += a.add(report(1000, 2000, 10, 20), 4, false);
  EXPECT_EQ(updates, 2);
  // 40 reports of 1000 bits in 10 rounds: 4000 per second, no share of the
  // first round's 32000.
  EXPECT_EQ(a.txBps(), 4000u);
  EXPECT_EQ(a.rxBps(), 8000u);
  EXPECT_EQ(a.txPps(), 40u);
  EXPECT_EQ(a.rxPps(), 80u);
  for (int i = 0; i < 40; ++i) updates += a.add(report(3000, 0, 30, 0), 4, false);
  EXPECT_EQ(updates, 3);
  EXPECT_EQ(a.txBps(), 12000u);
  EXPECT_EQ(a.rxBps(), 0u);
}

TEST(AggregateRates, SixtyFourBitSumsDoNotWrap) {
  lcd::AggregateRates a;
  a.clear();
  for (int i = 0; i < 2; ++i) a.add(report(40000000000ull, 0, 4000000000u, 4000000000u), 2, true);
  EXPECT_EQ(a.txBps(), 80000000000ull);
  EXPECT_EQ(a.txPps(), 8000000000ull);
  EXPECT_EQ(std::string(lcd::formatPacketRate(a.txPps()).c_str()), "  8.0 Gpps");
}

}  // namespace
