// Buffered writes to the support file.
//
// Bytes collect in a 4096-byte buffer that goes to the file when it is full
// and when flushed. A write that fails keeps the bytes not yet written, in
// order, and a later flush tries them again, so the file is always a prefix
// of what was put. Only when the buffer is full and cannot be written do
// further bytes have nowhere to go: from then on nothing more is written
// (the file stays a clean prefix, never a file with a hole in it).
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace bw {

class FileOut {
 public:
  enum { BUFFER = 4096 };
  typedef ssize_t (*WriteFn)(int fd, const void* data, size_t len);

  explicit FileOut(int fd) : fd_(fd) {}

  // Queues the bytes; false when they could not all be taken or a write
  // made on the way failed.
  bool put(const void* data, size_t len);
  bool put(char c) { return put(&c, 1); }
  // Writes the buffer to the file. False when a write failed.
  bool flush();

  int fd() const { return fd_; }
  // A write to the file failed at some point.
  bool failed() const { return failed_; }
  // Bytes were dropped: nothing more reaches the file.
  bool broken() const { return broken_; }
  // Tests put a failing write here.
  void setWriteFn(WriteFn fn) { write_ = fn; }

 private:
  int fd_;
  unsigned char buf_[BUFFER];
  size_t fill_ = 0;
  bool failed_ = false;
  bool broken_ = false;
  WriteFn write_ = nullptr;
};

}  // namespace bw
