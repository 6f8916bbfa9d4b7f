// The slideshow's rate texts and the aggregate rates of its first two
// slides: the rate reports of every interface summed, shown once per
// interface round while loading and then as the mean of ten rounds.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/message.h"

namespace lcd {

// Bits per second: "%4llu bps", "%4llu kbps", "%3llu.%1llu Mbps",
// "%4llu Mbps" or "%3llu.%1llu Gbps".
string formatBitRate(uint64_t v);
// Packets per second: "%4llu pps" below 5 000, "%3llu.%1llu kpps" below
// 1 000 000, "%4llu Mpps", and "%3llu.%1llu Gpps" above 4 999 999 998.
string formatPacketRate(uint64_t v);

class AggregateRates {
 public:
  void clear();
  // One interface's rate report (u64 0 tx bits, u64 1 rx bits, u32 2 tx
  // packets, u32 3 rx packets); true when the shown rates were updated.
  // While `loading` the first round of `interfaces` reports is shown as it
  // is; after that every ten rounds are shown divided by ten. Each update
  // starts the sums again, so a mean holds exactly the reports it divides.
  bool add(const zl::message& report, unsigned interfaces, bool loading);

  uint64_t rxBps() const { return shownRxBits_; }
  uint64_t txBps() const { return shownTxBits_; }
  uint64_t rxPps() const { return shownRxPackets_; }
  uint64_t txPps() const { return shownTxPackets_; }
  uint64_t reports() const { return reports_; }

 private:
  void restart();
  uint64_t rxBits_ = 0, txBits_ = 0, rxPackets_ = 0, txPackets_ = 0;
  uint64_t reports_ = 0;
  uint64_t shownRxBits_ = 0, shownTxBits_ = 0, shownRxPackets_ = 0, shownTxPackets_ = 0;
};

}  // namespace lcd
