// The test datagrams the worker sends itself when the bandwidth-test
// device is absent. Each UDP payload starts with an 8-byte header:
//
//   offset 0  u32 big-endian  sequence number of the datagram in its stream (from 0)
//   offset 4  u32 big-endian  0x51564431 ("QVD1")
//
// followed by zero or generated payload. The receiver counts a gap in the
// sequence as lost datagrams; one that arrives late takes one back off the
// loss. Datagrams shorter than the header or without the tag are ignored.
// A test's packet size is the IP packet: the UDP payload is the size less
// 28 bytes (IPv4) or 48 (IPv6), at least the header.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qorvel {

enum : unsigned { DGRAM_HEADER = 8 };
enum : uint32_t { DGRAM_TAG = 0x51564431u };

inline void putDatagramHeader(unsigned char* p, uint32_t seq) {
  p[0] = (unsigned char)(seq >> 24);
  p[1] = (unsigned char)(seq >> 16);
  p[2] = (unsigned char)(seq >> 8);
  p[3] = (unsigned char)seq;
  p[4] = 0x51;
  p[5] = 0x56;
  p[6] = 0x44;
  p[7] = 0x31;
}

// Loss accounting of one receiving stream.
class SequenceCounter {
 public:
  // False when the datagram is not one of ours.
  bool take(const unsigned char* p, size_t n) {
    if (n < DGRAM_HEADER || p[4] != 0x51 || p[5] != 0x56 || p[6] != 0x44 || p[7] != 0x31) return false;
    uint32_t seq = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (!started_ || seq >= next_) {
      if (started_) lost_ += seq - next_;
      next_ = seq + 1;
      started_ = true;
    } else if (lost_ > 0) {
      lost_--;  // a late one counted lost before
    }
    return true;
  }
  uint32_t takeLost() {
    uint64_t l = lost_ > 0xffffffffu ? 0xffffffffu : lost_;
    lost_ = 0;
    return uint32_t(l);
  }

 private:
  uint32_t next_ = 0;
  uint64_t lost_ = 0;
  bool started_ = false;
};

}  // namespace qorvel
