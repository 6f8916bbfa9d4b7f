/*
 * Moves bytes through two windows of memory, the get area and the put area. The non-virtual calls
 * work on the pointers directly and turn to a virtual function when a window is empty, full or
 * cannot step back. The refill and drain functions here just fail, so a derived buffer supplies
 * underflow() and overflow(). Null pointers act as an empty get area and a full put area.
 */
#include "core/streambuf.h"

#include <stdlib.h>
#include <string.h>

#include "core/hooks.h"
#include "core/ios.h"

void* streambuf::operator new(size_t bytes) {
  void* p = malloc(bytes);
  if (!p) abortWithCause("streambuf: out of memory");
  return p;
}

void streambuf::operator delete(void* p) { free(p); }

streambuf::streambuf()
    : gbeg_(nullptr),
      gnext_(nullptr),
      gend_(nullptr),
      pbeg_(nullptr),
      pnext_(nullptr),
      pend_(nullptr) {}

streambuf::~streambuf() {}

streambuf* streambuf::setbuf(char*, unsigned) { return this; }

long streambuf::seekoff(unsigned off, unsigned dir, unsigned mode) {
  if (off != 0 || dir != ios::cur) return -1;
  // Without areas the pointers are null and the difference is 0, so the answer is 0 rather than
  // -1.
  if (mode == ios::in) return gnext_ - gbeg_;
  return pnext_ - pbeg_;
}

long streambuf::seekpos(unsigned, unsigned) { return -1; }

int streambuf::sync() { return 0; }

int streambuf::showmanyc() { return 0; }

unsigned streambuf::xsgetn(char* p, unsigned n) {
  unsigned done = 0;
  while (done < n) {
    size_t avail = gend_ - gnext_;
    if (avail > 0) {
      size_t take = n - done < avail ? n - done : avail;
      memcpy(p + done, gnext_, take);
      gnext_ += take;
      done += take;
      continue;
    }
    // uflow() takes one byte and may leave a refilled area for the next round. Asking for 10 with
    // 4 at hand copies 4, takes 1 here, then copies up to 5 in bulk.
    int c = uflow();
    if (c == -1) break;
    p[done++] = static_cast<char>(c);
  }
  return done;
}

int streambuf::underflow() { return -1; }

int streambuf::uflow() {
  // underflow() may report a byte without providing a get area, so the pointers are checked before
  // reading.
  if (underflow() == -1 || gnext_ >= gend_) return -1;
  return static_cast<unsigned char>(*gnext_++);
}

int streambuf::pbackfail(int) { return -1; }

unsigned streambuf::xsputn(const char* p, unsigned n) {
  unsigned done = 0;
  while (done < n) {
    size_t room = pend_ - pnext_;
    if (room > 0) {
      size_t take = n - done < room ? n - done : room;
      memcpy(pnext_, p + done, take);
      pnext_ += take;
      done += take;
      continue;
    }
    // overflow() consumes this byte itself, hence the single step; the room is then measured
    // again. The cast keeps byte 0xFF at 255, distinct from -1.
    if (overflow(static_cast<unsigned char>(p[done])) == -1) break;
    ++done;
  }
  return done;
}

int streambuf::overflow(int) { return -1; }

int streambuf::in_avail() {
  if (gnext_ < gend_) return static_cast<int>(gend_ - gnext_);
  return showmanyc();
}

int streambuf::sbumpc() {
  if (gnext_ < gend_) return static_cast<unsigned char>(*gnext_++);
  return uflow();
}

int streambuf::sgetc() {
  if (gnext_ < gend_) return static_cast<unsigned char>(*gnext_);
  return underflow();
}

int streambuf::snextc() {
  if (sbumpc() == -1) return -1;
  return sgetc();
}

int streambuf::sputbackc(char c) {
  // The first test also keeps gnext_[-1] from being read at the start of the area or with null
  // pointers. A different character is left to pbackfail(), as the area is not written here.
  if (gnext_ > gbeg_ && gnext_[-1] == c) {
    --gnext_;
    return static_cast<unsigned char>(c);
  }
  return pbackfail(static_cast<unsigned char>(c));
}

int streambuf::sungetc() {
  if (gnext_ > gbeg_) return static_cast<unsigned char>(*--gnext_);
  // There is no particular character to put back, so -1 is passed.
  return pbackfail(-1);
}

int streambuf::sputc(char c) {
  if (pnext_ < pend_) {
    *pnext_++ = c;
    return static_cast<unsigned char>(c);
  }
  return overflow(static_cast<unsigned char>(c));
}
