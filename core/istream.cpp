/*
 * Takes characters, lines, words and numbers out of a stream buffer and reports end of input and
 * malformed text through the state bits. The members act on the buffer only while no state bit is
 * set, so eof alone stops the next read until clear(). Number extraction runs in stages: skip
 * white space, copy one word into a local array under the width limit, convert it with the C
 * library, then set fail if characters are left over. The width is borrowed during that copy and
 * put back afterwards.
 */
#include "core/istream.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "core/string.h"

istream::~istream() {}

int istream::get() {
  gcount_ = 0;
  if (!good()) return -1;
  int c = rdbuf()->sbumpc();
  gcount_ = 1;
  if (c == -1) setstate(eofbit | failbit);
  return c;
}

istream& istream::get(char& c) {
  gcount_ = 0;
  if (!good()) return *this;
  int x = rdbuf()->sbumpc();
  if (x == -1) {
    setstate(eofbit | failbit);
  } else {
    c = static_cast<char>(x);
    gcount_ = 1;
  }
  return *this;
}

// Peeks before taking, so delim stays in the input. get(buf, 4) on "ab\ncd" stores "ab" with count
// 2; repeating the call stores an empty string without setting fail, so the caller must take the
// delimiter to move on. buf is untouched when the stream is not good or n is 0.
istream& istream::get(char* buf, unsigned n, char delim) {
  gcount_ = 0;
  if (!good()) return *this;
  if (n == 0) {
    setstate(failbit);
    return *this;
  }
  streambuf* sb = rdbuf();
  unsigned stored = 0;
  while (stored < n - 1) {
    int c = sb->sgetc();
    if (c == -1) {
      setstate(eofbit | failbit);
      break;
    }
    if (static_cast<char>(c) == delim) break;
    buf[stored++] = static_cast<char>(c);
    sb->sbumpc();
  }
  buf[stored] = '\0';
  gcount_ = stored;
  return *this;
}

istream& istream::getline(char* buf, unsigned n, char delim) {
  gcount_ = 0;
  if (!good()) return *this;
  if (n == 0) {
    setstate(failbit);
    return *this;
  }
  streambuf* sb = rdbuf();
  unsigned stored = 0;
  bool ended = false;
  while (stored < n - 1) {
    int c = sb->sbumpc();
    if (c == -1) {
      setstate(eofbit | failbit);
      ended = true;
      break;
    }
    if (static_cast<char>(c) == delim) {
      ended = true;
      break;
    }
    buf[stored++] = static_cast<char>(c);
  }
  if (!ended) {
    // The buffer is full: the line fits only when delim comes next.
    int c = sb->sgetc();
    // With n = 4, "abc\n" fills the buffer and its delimiter is taken here, while "abcd\n" sets
    // fail and leaves "d" next. Input that ends right after "abc" sets eof and fail, though all of
    // it was stored.
    if (c == -1) setstate(eofbit | failbit);
    else if (static_cast<char>(c) == delim) sb->sbumpc();
    else setstate(failbit);
  }
  buf[stored] = '\0';
  gcount_ = stored;
  return *this;
}

// Works on whole runs of the get area instead of single characters, so a line may be pieced
// together across several refills. s is cleared even when the stream is not good.
istream& istream::getline(string& s, char delim) {
  s.clear();
  gcount_ = 0;
  if (!good()) return *this;
  streambuf* sb = rdbuf();
  for (;;) {
    // underflow() is called only once the get area is used up. Text appended before the end is met
    // stays in s.
    if (sb->gnext_ >= sb->gend_ && sb->underflow() == -1) {
      setstate(eofbit | failbit);
      break;
    }
    if (sb->gnext_ >= sb->gend_) {
      // A buffer whose underflow answers without filling the get area.
      int c = sb->sbumpc();
      if (c == -1) {
        setstate(eofbit | failbit);
        break;
      }
      if (static_cast<char>(c) == delim) break;
      char ch = static_cast<char>(c);
      s.append(&ch, 1);
      ++gcount_;
      continue;
    }
    char* start = sb->gnext_;
    unsigned avail = unsigned(sb->gend_ - start);
    char* hit = static_cast<char*>(memchr(start, delim, avail));
    unsigned take = hit ? unsigned(hit - start) : avail;
    s.append(start, take);
    gcount_ += take;
    // Moving gnext_ is what takes the run from the buffer. For "ab\ncd" take is 2, and the extra
    // step below skips the delimiter so that "cd" comes next.
    sb->gnext_ = start + take;
    if (hit) {
      ++sb->gnext_;
      break;
    }
  }
  return *this;
}

istream& istream::ignore(unsigned n, int delim) {
  gcount_ = 0;
  if (!good()) return *this;
  streambuf* sb = rdbuf();
  for (unsigned i = 0; i < n; ++i) {
    int c = sb->sbumpc();
    if (c == -1) {
      setstate(eofbit);
      break;
    }
    // Compared as int after the end test, so the default delim of -1 matches no character and only
    // n or the end stops the loop.
    if (c == delim) break;
    ++gcount_;
  }
  return *this;
}

int istream::peek() {
  gcount_ = 0;
  if (!good()) return -1;
  return rdbuf()->sgetc();
}

istream& istream::read(char* buf, unsigned n) {
  gcount_ = 0;
  if (!good()) return *this;
  // A short count is the sole sign of the end here. The bytes are stored raw, without a
  // terminator.
  gcount_ = rdbuf()->xsgetn(buf, n);
  if (gcount_ < n) setstate(eofbit | failbit);
  return *this;
}

int istream::readsome(char* buf, unsigned n) {
  gcount_ = 0;
  if (!good()) return 0;
  int avail = rdbuf()->in_avail();
  if (avail <= 0) return 0;
  // Asking for no more than in_avail() reported keeps the request within what the buffer holds: n
  // = 100 with 30 available asks for 30. Nothing available returns 0 and leaves the state alone.
  unsigned want = n < unsigned(avail) ? n : unsigned(avail);
  if (want == 0) return 0;
  gcount_ = rdbuf()->xsgetn(buf, want);
  return int(gcount_);
}

istream& istream::putback(char c) {
  gcount_ = 0;
  // After a read that reached the end, eof is still set, so this adds fail without trying the
  // buffer; clear() has to come first.
  if (!good()) setstate(failbit);
  else if (rdbuf()->sputbackc(c) == -1) setstate(badbit);
  return *this;
}

istream& istream::unget() {
  gcount_ = 0;
  if (!good()) setstate(failbit);
  else if (rdbuf()->sungetc() == -1) setstate(badbit);
  return *this;
}

int istream::sync() {
  gcount_ = 0;
  if (!good()) return -1;
  int r = rdbuf()->sync();
  if (r != 0) setstate(badbit);
  return r;
}

istream& istream::seekg(unsigned pos) {
  // A stream at eof is not good, so the seek is skipped silently until clear() is called.
  if (good() && rdbuf()->seekpos(pos, in) == -1) setstate(failbit);
  return *this;
}

istream& istream::seekg(unsigned off, unsigned dir) {
  if (good() && rdbuf()->seekoff(off, dir, in) == -1) setstate(failbit);
  return *this;
}

long istream::tellg() {
  gcount_ = 0;
  if (!good()) return -1;
  // A move by 0 from the current place reports the position without changing it.
  return rdbuf()->seekoff(0, cur, in);
}

istream& ws(istream& is) {
  if (!is.good()) {
    is.setstate(ios::failbit);
    return is;
  }
  streambuf* sb = is.rdbuf();
  for (;;) {
    // Peeking first leaves the character after the white space for the next extraction.
    int c = sb->sgetc();
    if (c == -1) {
      is.setstate(ios::eofbit);
      break;
    }
    if (!isspace(c)) break;
    sb->sbumpc();
  }
  return is;
}

// Reaching the end while skipping white space is a failed extraction, so
// `while (is >> c)` stops there.
istream& operator>>(istream& is, char& c) {
  ws(is);
  if (!is.good()) {
    is.setstate(ios::failbit);
    return is;
  }
  return is.get(c);
}

istream& operator>>(istream& is, signed char& c) { return is >> reinterpret_cast<char&>(c); }

istream& operator>>(istream& is, unsigned char& c) { return is >> reinterpret_cast<char&>(c); }

namespace {

// Takes up to maxChars characters of one word into buf and NUL-terminates
// it; the white space that ends the word stays in the input.
unsigned takeWord(istream& is, char* buf, unsigned maxChars) {
  // buf needs maxChars + 1 bytes. The loop stops at the limit without peeking further, so a word
  // that exactly fills it does not set eof.
  streambuf* sb = is.rdbuf();
  unsigned taken = 0;
  while (taken < maxChars) {
    int c = sb->sgetc();
    if (c == -1) {
      is.setstate(taken ? ios::eofbit : (ios::eofbit | ios::failbit));
      break;
    }
    if (isspace(c)) break;
    buf[taken++] = static_cast<char>(c);
    sb->sbumpc();
  }
  buf[taken] = '\0';
  return taken;
}

}  // namespace

istream& extractWord(istream& is, char* buf, unsigned size) {
  ws(is);
  is.gcount_ = 0;
  if (!is.good()) {
    is.setstate(ios::failbit);
    return is;
  }
  // size must be at least 1, or this wraps. The width counts the terminator: width 5 with size 16
  // gives a limit of 4.
  unsigned limit = size - 1;
  unsigned w = is.width();
  if (w != 0 && w - 1 < limit) limit = w - 1;
  takeWord(is, buf, limit);
  return is;
}

istream& operator>>(istream& is, string& s) {
  ws(is);
  is.gcount_ = 0;
  s.clear();
  if (!is.good()) {
    is.setstate(ios::failbit);
    return is;
  }
  streambuf* sb = is.rdbuf();
  // Unlike extractWord, the width counts characters only, so width 5 takes five.
  unsigned limit = is.width() ? is.width() : 0xFFFFFFFFu;
  unsigned taken = 0;
  char chunk[128];
  unsigned held = 0;
  while (taken < limit) {
    int c = sb->sgetc();
    if (c == -1) {
      is.setstate((taken || held) ? ios::eofbit : (ios::eofbit | ios::failbit));
      break;
    }
    if (isspace(c)) break;
    chunk[held++] = static_cast<char>(c);
    ++taken;
    sb->sbumpc();
    // Characters are gathered in chunk so that s grows once per 128 of them; the append after the
    // loop adds the remainder, also when the end broke the loop.
    if (held == sizeof chunk) {
      s.append(chunk, held);
      held = 0;
    }
  }
  if (held) s.append(chunk, held);
  return is;
}

namespace {

int baseOf(const istream& is) {
  unsigned f = is.flags();
  if (f & ios::oct) return 8;
  if (f & ios::hex) return 16;
  return 10;
}

// Reads one number word into buf (size bytes); false when the stream was not
// good. The width limits the word but is left as it was.
bool numberWord(istream& is, char* buf, unsigned size) {
  // extractWord leaves buf unwritten when only white space remained. This terminator then makes
  // the conversion read an empty word and store 0, with fail already set.
  buf[0] = '\0';
  if (!is.good()) return false;
  unsigned w = is.width();
  unsigned limit = (w != 0 && w < size - 1) ? w : size - 1;
  // One more than the limit, because extractWord subtracts one for the terminator. Width 5 becomes
  // 6 and yields five characters; width 0 with size 16 becomes 16 and yields fifteen.
  is.width(limit + 1);
  extractWord(is, buf, size);
  is.width(w);
  return true;
}

void checkRest(istream& is, const char* end) {
  // "12ab" converts to 12 and stops at 'a', which sets fail. A word without digits stops at its
  // first character and fails likewise.
  if (*end != '\0') is.setstate(ios::failbit);
}

// strtol with the range of a 32-bit long: out-of-range values saturate.
long strtol32(const char* text, char** end, int base) {
  long v = strtol(text, end, base);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return v;
}

// strtoul with the range of a 32-bit unsigned long: a negative text wraps
// modulo 2^32, a magnitude above 32 bits saturates.
unsigned long strtoul32(const char* text, char** end, int base) {
  // strtoul sets errno on overflow but does not reset it, so an old ERANGE would look like a new
  // one.
  errno = 0;
  unsigned long v = strtoul(text, end, base);
  if (errno == ERANGE) return UINT_MAX;
  // With a 64-bit long, "-1" parses as 2^64 - 1; negating gives magnitude 1, which fits, and the
  // mask returns 4294967295. "-4294967297" has too large a magnitude and saturates.
  unsigned long magnitude = text[0] == '-' ? 0UL - v : v;
  if (magnitude > UINT_MAX) return UINT_MAX;
  return v & UINT_MAX;
}

}  // namespace

// The integer extractors below follow this pattern: a stream that is not good on entry leaves v
// alone.
istream& operator>>(istream& is, short& v) {
  char buf[16];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = static_cast<short>(strtol32(buf, &end, baseOf(is)));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, int& v) {
  char buf[16];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = static_cast<int>(strtol32(buf, &end, baseOf(is)));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, long& v) {
  char buf[32];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = strtol(buf, &end, baseOf(is));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, long long& v) {
  char buf[32];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = strtoll(buf, &end, baseOf(is));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, unsigned short& v) {
  char buf[16];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = static_cast<unsigned short>(strtoul32(buf, &end, baseOf(is)));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, unsigned int& v) {
  char buf[16];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = static_cast<unsigned int>(strtoul32(buf, &end, baseOf(is)));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, unsigned long& v) {
  char buf[32];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = strtoul(buf, &end, baseOf(is));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, unsigned long long& v) {
  char buf[32];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  // strtoull negates modulo 2^64, so "-1" stores 18446744073709551615 without setting fail.
  v = strtoull(buf, &end, baseOf(is));
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, float& v) {
  char buf[32];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  // The base flags are not consulted for the floating types.
  v = strtof(buf, &end);
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, double& v) {
  char buf[64];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  // "1e5x" stores 100000 and then fails on the 'x'.
  v = strtod(buf, &end);
  checkRest(is, end);
  return is;
}

istream& operator>>(istream& is, long double& v) {
  char buf[64];
  if (!numberWord(is, buf, sizeof buf)) return is;
  char* end;
  v = strtold(buf, &end);
  checkRest(is, end);
  return is;
}
