/*
 * Keeps bytes in one circular heap block: head_ is the oldest byte, tail_ the next write position
 * and count_ the fill level. head_ equals tail_ both when empty and when full, so count_ tells the
 * two apart. Callers fill or drain the vectors and then report the amount with produced or
 * consumed; take and append copy and account for the bytes themselves.
 */
#include "services/velcache/ring_buffer.h"

#include <stdlib.h>
#include <string.h>

RingBuffer::~RingBuffer() { free(data_); }

void RingBuffer::ensureBlock() {
  if (data_) return;
  data_ = static_cast<char*>(malloc(capacity_));
  if (!data_) abort();
}

int RingBuffer::freeVectors(iovec v[2]) {
  ensureBlock();
  if (count_ == capacity_) return 0;
  // With head 1000 and tail 3000 in a 4096-byte block the space is 3000..4095, then 0..999. With
  // head 0 the second piece would be empty, so one vector is returned.
  if (tail_ >= head_ && !(tail_ == head_ && count_ != 0)) {
    v[0].iov_base = data_ + tail_;
    v[0].iov_len = capacity_ - tail_;
    if (head_ == 0) return 1;
    v[1].iov_base = data_;
    v[1].iov_len = head_;
    return 2;
  }
  v[0].iov_base = data_ + tail_;
  v[0].iov_len = head_ - tail_;
  return 1;
}

int RingBuffer::dataVectors(iovec v[2]) const {
  if (count_ == 0) return 0;
  unsigned first = capacity_ - head_;
  if (first >= count_) {
    v[0].iov_base = data_ + head_;
    v[0].iov_len = count_;
    return 1;
  }
  v[0].iov_base = data_ + head_;
  v[0].iov_len = first;
  v[1].iov_base = data_;
  v[1].iov_len = count_ - first;
  return 2;
}

void RingBuffer::produced(unsigned n) {
  if (n > room()) n = room();
  tail_ = (tail_ + n) % capacity_;
  count_ += n;
}

void RingBuffer::consumed(unsigned n) {
  if (n > count_) n = count_;
  head_ = (head_ + n) % capacity_;
  count_ -= n;
  if (count_ == 0) head_ = tail_ = 0;
}

void RingBuffer::dropTail(unsigned n) {
  if (n > count_) n = count_;
  // capacity_ is added first so that the unsigned subtraction cannot wrap: tail 10 and n 30 in
  // 4096 give 4076.
  tail_ = (tail_ + capacity_ - n) % capacity_;
  count_ -= n;
  if (count_ == 0) head_ = tail_ = 0;
}

unsigned RingBuffer::take(char* dst, unsigned n) {
  if (n > count_) n = count_;
  for (unsigned done = 0; done < n;) {
    unsigned run = capacity_ - head_;
    if (run > n - done) run = n - done;
    memcpy(dst + done, data_ + head_, run);
    done += run;
    head_ = (head_ + run) % capacity_;
  }
  count_ -= n;
  if (count_ == 0) head_ = tail_ = 0;
  return n;
}

void RingBuffer::grow(unsigned needed) {
  unsigned rounded = (needed + 4095) / 4096 * 4096;
  // At least doubling guarantees that the wrapped part, never longer than the old capacity, fits
  // behind the old end.
  unsigned cap = capacity_ * 2 > rounded ? capacity_ * 2 : rounded;
  char* d = static_cast<char*>(realloc(data_, cap));
  if (!d) abort();
  data_ = d;
  // Held bytes that wrap: the wrapped part moves behind the old end.
  if (count_ != 0 && (tail_ < head_ || (tail_ == head_))) {
    memcpy(data_ + capacity_, data_, tail_);
    tail_ = capacity_ + tail_;
  }
  capacity_ = cap;
  tail_ %= capacity_;
}

unsigned RingBuffer::append(const char* p, unsigned n) {
  ensureBlock();
  if (count_ >= APPEND_LIMIT) return 0;
  if (n > APPEND_LIMIT - count_) n = APPEND_LIMIT - count_;
  if (n > room()) grow(count_ + n);
  for (unsigned done = 0; done < n;) {
    unsigned run = capacity_ - tail_;
    if (run > n - done) run = n - done;
    memcpy(data_ + tail_, p + done, run);
    done += run;
    tail_ = (tail_ + run) % capacity_;
  }
  count_ += n;
  return n;
}
