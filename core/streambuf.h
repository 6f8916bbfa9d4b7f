// streambuf: the buffer base with a get area and a put area.
//
// The virtual operations are, in order: the destructors, setbuf, seekoff,
// seekpos, sync, showmanyc, xsgetn, underflow, uflow, pbackfail, xsputn and
// overflow. Characters travel as 0-255; -1 is the end or a failure.
#pragma once

#include <stddef.h>

class streambuf {
 public:
  // Buffers live on the system allocator; running out of memory aborts.
  static void* operator new(size_t bytes);
  static void operator delete(void* p);
  static void* operator new(size_t, void* where) { return where; }
  static void operator delete(void*, void*) {}

  streambuf();
  virtual ~streambuf();
  streambuf(const streambuf&) = delete;
  streambuf& operator=(const streambuf&) = delete;

  // Does nothing; returns the buffer itself.
  virtual streambuf* setbuf(char* p, unsigned n);
  // Answers only off 0 with ios::cur: the get position when mode is exactly
  // ios::in, else the put position; anything else -1.
  virtual long seekoff(unsigned off, unsigned dir, unsigned mode);
  // -1.
  virtual long seekpos(unsigned pos, unsigned mode);
  // 0.
  virtual int sync();
  // 0.
  virtual int showmanyc();
  // Copies from the get area, refilling one character at a time through
  // uflow(); returns the bytes delivered.
  virtual unsigned xsgetn(char* p, unsigned n);
  // -1.
  virtual int underflow();
  // underflow(), then takes the next byte of the get area; -1 when none.
  virtual int uflow();
  // -1.
  virtual int pbackfail(int c);
  // Copies into the put area, handing one byte to overflow() whenever it is
  // full; returns the bytes taken.
  virtual unsigned xsputn(const char* p, unsigned n);
  // -1.
  virtual int overflow(int c);

  // Bytes left in the get area, or showmanyc() when none.
  int in_avail();
  // Next byte and step over it, else uflow().
  int sbumpc();
  // Next byte without stepping, else underflow().
  int sgetc();
  // sbumpc(), then sgetc() unless that gave -1.
  int snextc();
  // Steps back over c when it is the byte before the get position, else
  // pbackfail(c).
  int sputbackc(char c);
  // Steps back over the byte before the get position, else pbackfail(-1).
  int sungetc();
  // Stores c while the put area has room, else overflow(c).
  int sputc(char c);

  char* eback() const { return gbeg_; }
  char* gptr() const { return gnext_; }
  char* egptr() const { return gend_; }
  char* pbase() const { return pbeg_; }
  char* pptr() const { return pnext_; }
  char* epptr() const { return pend_; }

 protected:
  // The line reader scans the get area in place.
  friend class istream;

  void setg(char* start, char* next, char* end) {
    gbeg_ = start;
    gnext_ = next;
    gend_ = end;
  }
  // The put position starts at the put start.
  void setp(char* start, char* end) {
    pbeg_ = start;
    pnext_ = start;
    pend_ = end;
  }

  char* gbeg_;
  char* gnext_;
  char* gend_;
  char* pbeg_;
  char* pnext_;
  char* pend_;
};
