/*
 * Connects the get and put areas of streambuf to a descriptor. Once the get area is used up,
 * underflow refills it, while a large read drains it first and then fills the caller's memory
 * directly. Output gathers between pbeg_ and pnext_, and flushBuffer has to empty that range
 * before a direct write or a seek, or bytes would reach the file out of order.
 */
#include "core/fdstream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/ios.h"

// Offsets travel as 32-bit unsigned values; a relative seek backwards is a
// negative offset in two's complement.
static off_t toOffset(unsigned off) { return static_cast<off_t>(static_cast<int>(off)); }

ifdstreambuf::ifdstreambuf(int fd) : fd_(fd) {
  char* area = buf_ + kReadArea;
  setg(area, area, area);
}

unsigned ifdstreambuf::read(char* p, unsigned n) {
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t got = ::read(fd_, p, n);
    if (got >= 0) return static_cast<unsigned>(got);
    if (errno != EINTR) return 0;
  }
}

int ifdstreambuf::underflow() {
  if (gnext_ < gend_) return static_cast<unsigned char>(*gnext_);
  char* area = buf_ + kReadArea;
  // The last byte consumed moves to the put-back slot once new bytes arrive.
  bool consumed = gnext_ > gbeg_;
  // Saved before the read, which overwrites the area this byte normally lies in.
  char last = consumed ? gnext_[-1] : 0;
  unsigned got = read(area, kSize - kReadArea);
  if (got == 0) return -1;
  char* start = area;
  if (consumed) {
    buf_[kPutBack] = last;
    start = buf_ + kPutBack;
  }
  setg(start, area, area + got);
  return static_cast<unsigned char>(*area);
}

unsigned ifdstreambuf::xsgetn(char* p, unsigned n) {
  if (n < 128) return streambuf::xsgetn(p, n);
  unsigned done = 0;
  unsigned avail = unsigned(gend_ - gnext_);
  if (avail) {
    unsigned take = avail < n ? avail : n;
    memcpy(p, gnext_, take);
    gnext_ += take;
    done = take;
    if (done == n) return done;
  }
  while (done < n) {
    unsigned got = read(p + done, n - done);
    if (got == 0) break;
    done += got;
  }
  char* area = buf_ + kReadArea;
  setg(buf_ + kPutBack, area, area);
  // The last byte handed out goes just before the empty read area, so it can still be put back
  // after a direct read.
  if (done) buf_[kPutBack] = p[done - 1];
  return done;
}

long ifdstreambuf::afterSeek(long pos) {
  if (pos == -1) return -1;
  char* area = buf_ + kReadArea;
  // The buffered bytes belong to the old position, so the get area is emptied and the next read
  // refills it. A failed seek returns earlier and keeps them.
  setg(area, area, area);
  return pos;
}

long ifdstreambuf::seekoff(unsigned off, unsigned dir, unsigned) {
  // The descriptor is already past the unread bytes, so a relative seek subtracts them: with 40
  // unread, an offset of 10 becomes -30, which wraps as unsigned and is restored by toOffset.
  if (dir == ios::cur) off -= unsigned(gend_ - gnext_);
  return afterSeek(lseek(fd_, toOffset(off), static_cast<int>(dir)));
}

long ifdstreambuf::seekpos(unsigned pos, unsigned) {
  return afterSeek(lseek(fd_, static_cast<off_t>(pos), SEEK_SET));
}

ofdstreambuf::ofdstreambuf(int fd) : fd_(fd) { setp(buf_, buf_ + kSize - 1); }

ofdstreambuf::~ofdstreambuf() { sync(); }

void ofdstreambuf::detach() {
  pnext_ = pbeg_;
  fd_ = -1;
}

unsigned ofdstreambuf::write(const char* p, unsigned n) {
  if (fd_ < 0) return 0;
  unsigned done = 0;
  while (done < n) {
    ssize_t put = ::write(fd_, p + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<unsigned>(put);
  }
  return done;
}

bool ofdstreambuf::flushBuffer() {
  unsigned n = unsigned(pnext_ - pbeg_);
  if (n == 0) return true;
  unsigned put = write(pbeg_, n);
  if (put == n) {
    pnext_ = pbeg_;
    return true;
  }
  // Keep only what did not go out, so a later flush does not repeat bytes
  // that already reached the descriptor.
  if (put) {
    memmove(pbeg_, pbeg_ + put, n - put);
    pnext_ -= put;
  }
  return false;
}

// The put area ends one byte short of buf_, which leaves room to store c before flushing. If only
// 100 of 256 bytes go out, flushBuffer moves the other 156 to the front with c last, and the
// decrement takes c back out, leaving 155.
int ofdstreambuf::overflow(int c) {
  if (c == -1) return -1;
  *pnext_++ = static_cast<char>(c);
  if (flushBuffer()) return c;
  --pnext_;
  return -1;
}

unsigned ofdstreambuf::xsputn(const char* p, unsigned n) {
  if (n < 128) return streambuf::xsputn(p, n);
  if (!flushBuffer()) return 0;
  return write(p, n);
}

int ofdstreambuf::sync() { return flushBuffer() ? 0 : -1; }

long ofdstreambuf::seekoff(unsigned off, unsigned dir, unsigned) {
  if (!flushBuffer()) return -1;
  return lseek(fd_, toOffset(off), static_cast<int>(dir));
}

long ofdstreambuf::seekpos(unsigned pos, unsigned) {
  if (!flushBuffer()) return -1;
  return lseek(fd_, static_cast<off_t>(pos), SEEK_SET);
}
