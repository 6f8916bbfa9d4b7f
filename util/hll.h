// Hll: a HyperLogLog estimate of the number of distinct values seen, fed with
// their 32-bit hashes. 256 registers of 4 bits above a shared base (a
// register's value is base + field), Ertl's improved raw estimator with the
// sigma correction for empty registers, in 32.32 fixed point without floating
// point. A fixed-size object; adding never allocates.
#pragma once

#include <stdint.h>

class Hll {
 public:
  static const unsigned kRegisters = 256;
  static const unsigned kNotComputed = 0xFFFFFFFFu;
  static const unsigned kNoEstimate = 0xFFFFFFFEu;

  Hll() { clear(); }
  void clear();
  // Adds one hash; true when a register changed.
  bool addImpl(unsigned hash);
  // Raises the base by one, keeping every register's value where it can.
  void adjust();
  // The estimate, or kNoEstimate when it cannot be given.
  unsigned estImpl();

  unsigned base() const { return base_; }
  unsigned atBase() const { return atBase_; }
  unsigned value(unsigned i) const { return base_ + field(i); }

 private:
  unsigned field(unsigned i) const { return (regs_[i / 8] >> (4 * (i % 8))) & 0xF; }
  void setField(unsigned i, unsigned v) {
    uint32_t& w = regs_[i / 8];
    w = (w & ~(0xFu << (4 * (i % 8)))) | (v << (4 * (i % 8)));
  }

  uint32_t regs_[32];
  uint32_t cached_;
  uint16_t atBase_;
  uint16_t base_;
};
