/*
 * Turns bit and packet rates into short texts with a unit, and sums the reports of several
 * interfaces into one total rate. add() collects into running sums and copies them to the shown
 * values when a round, or ten rounds, are complete.
 */
#include "services/lcd/rate_format.h"

#include <stdio.h>

namespace lcd {

namespace {

string printed(const char* fmt, unsigned long long a) {
  // Even the largest 64-bit rate fits: "18446744073.7 Gbps" has 18 characters.
  char b[32];
  snprintf(b, sizeof(b), fmt, a);
  return string(b);
}

string printed(const char* fmt, unsigned long long a, unsigned long long c) {
  char b[32];
  snprintf(b, sizeof(b), fmt, a, c);
  return string(b);
}

}  // namespace

string formatBitRate(uint64_t v) {
  unsigned long long x = v;
  if (x < 1000ull) return printed("%4llu bps", x);
  if (x < 5000000ull) return printed("%4llu kbps", x / 1000);
  // The decimal digit is cut, not rounded: 7250000 gives 7 and 72 % 10 = 2, so "7.2 Mbps" after
  // the padding.
  if (x < 499999999ull) return printed("%3llu.%1llu Mbps", x / 1000000, (x / 100000) % 10);
  if (x <= 4999999998ull) return printed("%4llu Mbps", x / 1000000);
  return printed("%3llu.%1llu Gbps", x / 1000000000ull, (x / 100000000ull) % 10);
}

string formatPacketRate(uint64_t v) {
  unsigned long long x = v;
  if (x < 5000ull) return printed("%4llu pps", x);
  // For 12345 this gives 12 and 123 % 10 = 3, printed as 12.3 kpps.
  if (x < 1000000ull) return printed("%3llu.%1llu kpps", x / 1000, (x / 100) % 10);
  if (x <= 4999999998ull) return printed("%4llu Mpps", x / 1000000);
  return printed("%3llu.%1llu Gpps", x / 1000000000ull, (x / 100000000ull) % 10);
}

// Clears only the running sums, so the shown rates stay readable while the next ones build up.
void AggregateRates::restart() {
  rxBits_ = txBits_ = rxPackets_ = txPackets_ = 0;
  reports_ = 0;
}

void AggregateRates::clear() {
  restart();
  shownRxBits_ = shownTxBits_ = shownRxPackets_ = shownTxPackets_ = 0;
}

bool AggregateRates::add(const zl::message& r, unsigned interfaces, bool loading) {
  ++reports_;
  txBits_ += r.get(zl::u64_id(0), uint64_t(0));
  rxBits_ += r.get(zl::u64_id(1), uint64_t(0));
  txPackets_ += r.get(zl::u32_id(2), 0u);
  rxPackets_ += r.get(zl::u32_id(3), 0u);
  if (interfaces == 0) return false;
  // With 3 interfaces the third report completes a round, and its sums are shown undivided so that
  // a first value appears early.
  if (loading && reports_ == interfaces) {
    shownRxBits_ = rxBits_;
    shownTxBits_ = txBits_;
    shownRxPackets_ = rxPackets_;
    shownTxPackets_ = txPackets_;
    restart();
    return true;
  }
  // With 3 interfaces this is reached at 30 reports. Dividing by 10 rounds, not by 30 reports,
  // keeps the result a total over all the interfaces.
  if (reports_ == 10ull * interfaces) {
    shownRxBits_ = rxBits_ / 10;
    shownTxBits_ = txBits_ / 10;
    shownRxPackets_ = rxPackets_ / 10;
    shownTxPackets_ = txPackets_ / 10;
    restart();
    return true;
  }
  return false;
}

}  // namespace lcd
