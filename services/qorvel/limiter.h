// The worker's byte-credit limiter: packet sizes drawn from [min, max)
// (min when equal), paced to a byte rate, and the rate adaptation of an
// unlimited UDP sender from the peer's received-byte reports.
#pragma once

#include <stdint.h>

namespace qorvel {

class Limiter {
 public:
  enum : uint64_t { UNLIMITED_RATE = 0x40000000ull };

  // min <= max (the server refuses other commands; swapped here otherwise).
  void init(unsigned minSize, unsigned maxSize, uint64_t speedBps, uint64_t nowUs);

  // The next packet size when the credit covers it (0: not yet).
  unsigned next(uint64_t nowUs);
  // Microseconds until the current size is covered (0: now), at most 1 s.
  uint64_t waitUs(uint64_t nowUs);

  // One report of what the peer received in its last interval (unlimited
  // speed only; a limited one keeps its rate).
  void adapt(uint64_t peerBytes);
  // No report for over 2 s: an unlimited sender halves its largest sample.
  void backOff();

  // Paced by the rate even when the speed is unlimited (UDP, where the
  // rate follows the peer's reports).
  void setPaced(bool on) { paced_ = on; }
  bool limited() const { return speed_ != 0; }
  uint64_t rate() const { return rate_; }
  void setRate(uint64_t r) { rate_ = r; }
  unsigned maxSize() const { return max_; }
  unsigned current() const { return cur_; }
  unsigned average() const { return (min_ + max_) / 2; }

 private:
  unsigned draw();
  void accrue(uint64_t nowUs);

  unsigned min_ = 0, max_ = 0, cur_ = 0;
  uint64_t speed_ = 0;
  uint64_t rate_ = UNLIMITED_RATE;
  uint64_t last_ = 0;
  double credit_ = 0;
  bool paced_ = false;
  uint64_t hist_[10] = {0};
};

}  // namespace qorvel
