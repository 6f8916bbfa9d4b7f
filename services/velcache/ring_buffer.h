// The byte ring of a client connection: request bytes are received into it
// and response bytes relayed through it, one direction at a time. The block
// (4096 bytes) is allocated on the first receive; it grows only when the
// proxy appends text of its own.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

class RingBuffer {
 public:
  static const unsigned INITIAL = 4096;
  static const unsigned APPEND_LIMIT = 32768;

  RingBuffer() {}
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  unsigned count() const { return count_; }
  unsigned capacity() const { return capacity_; }
  unsigned room() const { return capacity_ - count_; }
  bool empty() const { return count_ == 0; }
  unsigned head() const { return head_; }
  unsigned tail() const { return tail_; }
  char* block() { return data_; }

  // Byte i counted from the head.
  char at(unsigned i) const { return data_[(head_ + i) % capacity_]; }

  // Free space as up to two vectors (allocates the block when needed);
  // returns the vector count.
  int freeVectors(iovec v[2]);
  // Held bytes as up to two vectors.
  int dataVectors(iovec v[2]) const;
  // After a receive of n bytes into the free vectors.
  void produced(unsigned n);
  // After n bytes were sent from the head.
  void consumed(unsigned n);
  // The newest n bytes are dropped (chunk framing taken out in place).
  void dropTail(unsigned n);
  // Copies up to n bytes from the head into dst and consumes them.
  unsigned take(char* dst, unsigned n);
  // Appends text the proxy made itself, growing the block; at most
  // APPEND_LIMIT - count bytes are taken. Returns the bytes appended.
  unsigned append(const char* p, unsigned n);
  void clear() { head_ = tail_ = count_ = 0; }
  // Grows the block to at least cap bytes, keeping what it holds.
  void enlarge(unsigned cap) {
    ensureBlock();
    if (cap > capacity_) grow(cap);
  }

 private:
  void ensureBlock();
  void grow(unsigned needed);

  unsigned head_ = 0, tail_ = 0, count_ = 0, capacity_ = INITIAL;
  char* data_ = nullptr;
};
