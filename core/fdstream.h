// Stream buffers over a file descriptor, each with a fixed 256-byte buffer.
// They never close their descriptor.
#pragma once

#include "core/streambuf.h"

// Reads land in the last 240 bytes of the buffer; the byte before them keeps
// the last byte consumed before a refill, so one character can always be put
// back. Reads of 128 bytes and more bypass the buffer.
class ifdstreambuf : public streambuf {
 public:
  explicit ifdstreambuf(int fd);

  int fd() const { return fd_; }
  // Forgets the descriptor: what is buffered is still delivered, then the
  // end of input.
  void detach() { fd_ = -1; }

  // read(2), repeated on EINTR; any other failure counts as the end (0).
  unsigned read(char* p, unsigned n);

  long seekoff(unsigned off, unsigned dir, unsigned mode) override;
  long seekpos(unsigned pos, unsigned mode) override;
  unsigned xsgetn(char* p, unsigned n) override;
  int underflow() override;

 private:
  static constexpr unsigned kSize = 256;
  static constexpr unsigned kReadArea = 16;  // the read area is [16, 256)
  static constexpr unsigned kPutBack = 15;

  long afterSeek(long pos);

  char buf_[kSize];
  int fd_;
};

// Small writes collect in a 255-byte put area; the 256th byte takes the
// character that overflows it, so a full buffer goes out as one 256-byte
// write. Writes of 128 bytes and more go straight to the descriptor after the
// buffer is flushed.
class ofdstreambuf : public streambuf {
 public:
  explicit ofdstreambuf(int fd);
  // Writes out what is buffered.
  ~ofdstreambuf() override;

  int fd() const { return fd_; }
  // Drops whatever is still buffered and forgets the descriptor.
  void detach();

  // write(2) until all n bytes are out, repeated on EINTR; stops at a failure
  // or a 0 result. Returns the bytes written.
  unsigned write(const char* p, unsigned n);
  // Writes out the buffered bytes; true when nothing is left buffered. The
  // bytes that did go out are dropped from the buffer either way.
  bool flushBuffer();

  long seekoff(unsigned off, unsigned dir, unsigned mode) override;
  long seekpos(unsigned pos, unsigned mode) override;
  int sync() override;
  unsigned xsputn(const char* p, unsigned n) override;
  int overflow(int c) override;

 private:
  static constexpr unsigned kSize = 256;

  char buf_[kSize];
  int fd_;
};
