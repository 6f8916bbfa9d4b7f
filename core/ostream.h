// ostream: writing through a streambuf, and the formatted output of numbers,
// texts and buffers.
//
// Every formatted item goes through padded output: the width applies to one
// item only and is reset to 0, and the adjust field goes back to ios::right.
#pragma once

#include "core/ios.h"
#include "core/streambuf.h"
#include "core/string_view.h"

class ostream : virtual public ios {
 public:
  explicit ostream(streambuf* sb) { init(sb); }
  ~ostream() override;

  // Each runs only while the state is 0; a buffer failure sets badbit.
  ostream& put(char c);
  // Writes all n bytes; a buffer call that takes nothing sets badbit.
  ostream& write(const char* p, unsigned n);
  // The buffer's sync().
  ostream& flush();

  // Run unless bad or fail is set; -1 from the buffer sets failbit.
  ostream& seekp(unsigned pos);
  ostream& seekp(unsigned off, unsigned dir);
  // -1 when bad or fail is set.
  long tellp();

  ostream& operator<<(ostream& (*manip)(ostream&)) { return manip(*this); }
  ostream& operator<<(ios& (*manip)(ios&)) {
    manip(*this);
    return *this;
  }

 protected:
  // For derived streams that set the buffer themselves (moves, failed opens).
  ostream() {}
};

// put('\n'), then flush().
ostream& endl(ostream& os);
ostream& flush(ostream& os);

// Texts; a null C string prints "(null)".
ostream& operator<<(ostream& os, const char* text);
ostream& operator<<(ostream& os, string_view text);
ostream& operator<<(ostream& os, char c);

// Numbers: decimal, or with ios::hex / ios::oct in that base with the signed
// types shown as unsigned; ios::showbase writes "0x" or "0" first as an item
// of its own.
ostream& operator<<(ostream& os, int v);
ostream& operator<<(ostream& os, unsigned int v);
ostream& operator<<(ostream& os, long v);
ostream& operator<<(ostream& os, unsigned long v);
ostream& operator<<(ostream& os, long long v);
ostream& operator<<(ostream& os, unsigned long long v);

// "1"/"0", or "true"/"false" with ios::boolalpha.
ostream& operator<<(ostream& os, bool v);

// The address in hexadecimal with "0x"; the flags are left as they were.
ostream& operator<<(ostream& os, const void* p);

// "%.*f", or "%.*e" with ios::scientific, at the stream's precision, at most
// 31 characters.
ostream& operator<<(ostream& os, double v);

// Copies everything the buffer still delivers.
ostream& operator<<(ostream& os, streambuf* sb);

inline ostream& operator<<(ostream& os, setw w) {
  os.width(w.width);
  return os;
}

inline ostream& operator<<(ostream& os, setfill f) {
  os.fill(f.fill);
  return os;
}
