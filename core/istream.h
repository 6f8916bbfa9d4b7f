// istream: reading through a streambuf, and the formatted input of numbers,
// characters and words.
//
// No operation skips white space on its own; the extractors below call ws()
// first. The width limits a word and is never reset by input.
#pragma once

#include "core/ios.h"
#include "core/streambuf.h"

class string;

class istream : virtual public ios {
 public:
  explicit istream(streambuf* sb) : gcount_(0) { init(sb); }
  ~istream() override;

  // Characters taken by the last unformatted input operation.
  unsigned gcount() const { return gcount_; }

  // Next character as 0-255; -1 when not good or at the end (which sets eof
  // and fail). gcount becomes 1 in both of the latter cases.
  int get();
  // At the end sets eof and fail, leaving c unchanged.
  istream& get(char& c);
  // Up to n - 1 characters, stopping before delim; NUL-terminated. The end
  // sets eof and fail; n = 0 sets fail.
  istream& get(char* buf, unsigned n, char delim = '\n');
  // Up to n - 1 characters; delim ends the line and is consumed, neither
  // stored nor counted. A line longer than n - 1 sets fail and leaves the
  // rest in the input. The end sets eof and fail. NUL-terminated.
  istream& getline(char* buf, unsigned n, char delim = '\n');
  // Clears s, then appends characters until delim (consumed, not stored). The
  // end sets eof and fail, also after a last line without delim.
  istream& getline(string& s, char delim = '\n');
  // Takes up to n characters, stopping after delim (not counted). The end
  // sets eof only.
  istream& ignore(unsigned n = 1, int delim = -1);
  // Next character without taking it; -1 at the end, without a state change.
  int peek();
  // Fewer than n bytes sets eof and fail.
  istream& read(char* buf, unsigned n);
  // Takes what the buffer holds, at most n bytes; returns the count.
  int readsome(char* buf, unsigned n);
  // Not good: sets fail. A buffer that refuses sets bad.
  istream& putback(char c);
  istream& unget();
  // -1 when not good; else the buffer's sync(), a nonzero result setting bad.
  int sync();
  // Run only when good; -1 from the buffer sets fail.
  istream& seekg(unsigned pos);
  istream& seekg(unsigned off, unsigned dir);
  // -1 when not good.
  long tellg();

  istream& operator>>(istream& (*manip)(istream&)) { return manip(*this); }
  istream& operator>>(ios& (*manip)(ios&)) {
    manip(*this);
    return *this;
  }

 protected:
  // For derived streams that set the buffer themselves (moves, failed opens).
  istream() : gcount_(0) {}

 private:
  friend istream& extractWord(istream& is, char* buf, unsigned size);
  friend istream& operator>>(istream& is, string& s);

  unsigned gcount_;
};

// Takes white space (C isspace); the end sets eof only. Not good: sets fail.
istream& ws(istream& is);

// ws, then get(c); the end of input sets eof and fail.
istream& operator>>(istream& is, char& c);
istream& operator>>(istream& is, signed char& c);
istream& operator>>(istream& is, unsigned char& c);

// One word (up to white space, which stays in the input) into buf of size
// bytes: at most size - 1 characters, and at most width - 1 when the width is
// not 0; NUL-terminated. The end sets eof, and fail when nothing was taken.
istream& extractWord(istream& is, char* buf, unsigned size);

template <unsigned N>
inline istream& operator>>(istream& is, char (&buf)[N]) {
  static_assert(N > 0, "a word needs room for its terminator");
  return extractWord(is, buf, N);
}

// One word, at most width characters when the width is not 0; fail when the
// string stays empty at the end of the input.
istream& operator>>(istream& is, string& s);

// A word of at most 15 characters (min(width, 15) when the width is set),
// converted in base 8 with ios::oct, 16 with ios::hex, else 10. The result is
// stored even when the word was empty or had trailing garbage; garbage sets
// fail. The 32-bit types saturate out-of-range values.
istream& operator>>(istream& is, short& v);
istream& operator>>(istream& is, int& v);
istream& operator>>(istream& is, unsigned short& v);
istream& operator>>(istream& is, unsigned int& v);
// The same with words of at most 31 characters, room for every 64-bit value
// in any base.
istream& operator>>(istream& is, long& v);
istream& operator>>(istream& is, long long& v);
istream& operator>>(istream& is, unsigned long& v);
istream& operator>>(istream& is, unsigned long long& v);

// The same with words of at most 31, 63 and 63 characters, always decimal.
istream& operator>>(istream& is, float& v);
istream& operator>>(istream& is, double& v);
istream& operator>>(istream& is, long double& v);

inline istream& operator>>(istream& is, setw w) {
  is.width(w.width);
  return is;
}
