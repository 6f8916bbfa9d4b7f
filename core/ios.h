// ios: the formatting settings, the state bits, the stream buffer pointer
// and the per-stream user words shared by every stream.
//
// Everything is byte-based, locale-free and exception-free: failures only set
// state bits. A stream without a buffer is bad.
#pragma once

#include <stddef.h>

class streambuf;

class ios {
 public:
  // Format flags.
  static constexpr unsigned boolalpha = 0x1;
  static constexpr unsigned dec = 0x2;
  static constexpr unsigned hex = 0x4;
  static constexpr unsigned oct = 0x8;  // wins over hex when both are set
  static constexpr unsigned basefield = 0xE;
  static constexpr unsigned left = 0x10;
  static constexpr unsigned right = 0x40;
  static constexpr unsigned adjustfield = 0x70;
  static constexpr unsigned showbase = 0x80;
  static constexpr unsigned scientific = 0x200;

  // State bits; 0 is good.
  static constexpr unsigned goodbit = 0;
  static constexpr unsigned badbit = 1;
  static constexpr unsigned eofbit = 2;
  static constexpr unsigned failbit = 4;

  // Open modes of the string and file buffers.
  static constexpr unsigned app = 1;
  static constexpr unsigned in = 8;
  static constexpr unsigned out = 16;

  // Seek directions, the values lseek(2) takes.
  static constexpr unsigned beg = 0;
  static constexpr unsigned cur = 1;
  static constexpr unsigned end = 2;

  // Stream objects live on the system allocator, like their buffers; running
  // out of memory aborts the process.
  static void* operator new(size_t bytes);
  static void operator delete(void* p);
  static void* operator new(size_t, void* where) { return where; }
  static void operator delete(void*, void*) {}

  ios();
  virtual ~ios();
  ios(const ios&) = delete;
  ios& operator=(const ios&) = delete;

  unsigned flags() const { return flags_; }
  unsigned precision() const { return precision_; }
  unsigned width() const { return width_; }
  char fill() const { return fill_; }

  // Every setter returns the previous value.
  unsigned flags(unsigned f);
  unsigned setf(unsigned f);
  unsigned setf(unsigned f, unsigned mask);
  unsigned precision(unsigned p);
  unsigned width(unsigned w);
  char fill(char c);

  unsigned rdstate() const { return state_; }
  bool good() const { return state_ == 0; }
  bool eof() const { return (state_ & eofbit) != 0; }
  bool fail() const { return (state_ & (failbit | badbit)) != 0; }
  bool bad() const { return (state_ & badbit) != 0; }
  explicit operator bool() const { return !fail(); }
  bool operator!() const { return fail(); }

  // state = s, plus badbit when there is no buffer.
  void clear(unsigned s = 0);
  // clear(state | bits).
  void setstate(unsigned bits) { clear(state_ | bits); }

  streambuf* rdbuf() const { return buf_; }
  // Replaces the buffer (the old one is not deleted), clear(0); returns the
  // old buffer.
  streambuf* rdbuf(streambuf* sb);

  // Next index of the process-wide word counter, from 0.
  static int xalloc();
  // User word i of this stream, 0 until set; the array grows on demand.
  unsigned& iword(int i);
  // The same word as iword(i).
  unsigned& pword(int i) { return iword(i); }

 protected:
  // Sets the buffer, then clear(0).
  void init(streambuf* sb);
  // Take the settings, state, buffer and word array of the other stream; the
  // other keeps its settings and state but loses buffer and words.
  ios(ios&& other);
  ios& operator=(ios&& other);

 private:
  unsigned flags_;
  unsigned precision_;
  unsigned width_;
  char fill_;
  unsigned state_;
  streambuf* buf_;
  unsigned* words_;
  unsigned wordCount_;
};

// Manipulators of the number base: setf(ios::dec / ios::hex, ios::basefield).
ios& dec(ios& s);
ios& hex(ios& s);

// Width and fill setters: `os << setw(2) << setfill('0')`.
struct setw {
  explicit setw(unsigned n) : width(n) {}
  unsigned width;
};

struct setfill {
  explicit setfill(char c) : fill(c) {}
  char fill;
};
