// The engine stand-in's transmit ring for injected Ethernet frames: an
// AF_PACKET socket with a memory-mapped PACKET_TX_RING (TPACKET_V2,
// PACKET_QDISC_BYPASS). A run of frames is copied into the ring's slots and
// one send() hands them all to the kernel, instead of one message each.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kstub {

class InjectRing {
 public:
  InjectRing() = default;
  ~InjectRing();
  InjectRing(const InjectRing&) = delete;
  InjectRing& operator=(const InjectRing&) = delete;

  // Sends frames[0..n) (lens[i] bytes each) on the Ethernet interface
  // ifindex, in order. errs[i] gets 0 for a frame the kernel took and
  // -EINVAL for one it refused (logged), as a send of its own would. Returns
  // how many frames were handled: fewer than n when the ring cannot be set
  // up or stops taking frames; the caller sends the rest another way. After
  // a refusal the ring is made anew for the next frames (the kernel does not
  // move past a refused slot).
  size_t send(int ifindex, const unsigned char* const* frames, const uint32_t* lens, size_t n, int* errs);

  // False once the ring could not be set up: the caller stays on its other
  // way of sending.
  bool usable() const { return !broken_; }

 private:
  bool open();
  void close();
  unsigned char* slot(size_t i) const;

  int fd_ = -1;
  unsigned char* map_ = nullptr;
  size_t mapLen_ = 0;
  size_t cursor_ = 0;  // the next slot the kernel takes
  bool broken_ = false;
};

}  // namespace kstub
