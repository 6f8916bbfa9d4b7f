#include "services/qorvel/limiter.h"

#include <stdlib.h>

namespace qorvel {

void Limiter::init(unsigned mn, unsigned mx, uint64_t speed, uint64_t now) {
  if (mn > mx) {
    unsigned t = mn;
    mn = mx;
    mx = t;
  }
  min_ = mn;
  max_ = mx;
  speed_ = speed;
  rate_ = speed >= 8 ? speed / 8 : speed >= 1 ? 1 : uint64_t(UNLIMITED_RATE);
  last_ = now;
  credit_ = 0;
  for (uint64_t& h : hist_) h = 0;
  cur_ = draw();
}

// min + rand() % (max - min): always below max, so a packet never passes
// the payload buffer of max bytes.
unsigned Limiter::draw() { return max_ > min_ ? min_ + unsigned(rand()) % (max_ - min_) : min_; }

void Limiter::accrue(uint64_t now) {
  uint64_t el = now > last_ ? now - last_ : 0;
  credit_ += double(el) * double(rate_) / 1e6;
  last_ = now;
  // A pause (a full socket) must not turn into a burst of a whole second's worth.
  double cap = double(rate_) + double(max_);
  if (credit_ > cap) credit_ = cap;
}

unsigned Limiter::next(uint64_t now) {
  if (speed_ != 0 || paced_) {
    accrue(now);
    if (double(cur_) > credit_) return 0;
    credit_ -= cur_;
  }
  unsigned size = cur_;
  cur_ = draw();
  return size;
}

uint64_t Limiter::waitUs(uint64_t now) {
  if (speed_ == 0 && !paced_) return 0;
  accrue(now);
  if (credit_ >= double(cur_)) return 0;
  double us = (double(cur_) - credit_) * 1e6 / double(rate_ ? rate_ : 1);
  if (us > 1e6) us = 1e6;
  return uint64_t(us) + 1;
}

void Limiter::adapt(uint64_t got) {
  if (speed_ != 0) return;
  for (int i = 0; i < 9; i++) hist_[i] = hist_[i + 1];
  hist_[9] = got;
  uint64_t m = 0;
  for (uint64_t h : hist_)
    if (h > m) m = h;
  uint64_t t = m + m / 10;
  if (t >= rate_) t = 5 * t - 4 * rate_;
  if (t < average()) t = average();
  rate_ = t;
}

void Limiter::backOff() {
  if (speed_ != 0) return;
  uint64_t m = 0;
  for (uint64_t h : hist_)
    if (h > m) m = h;
  m /= 2;
  for (uint64_t& h : hist_) h = m;
  rate_ = m < average() ? average() : m;
}

}  // namespace qorvel
