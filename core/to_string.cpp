// Decimal text of the integer types.

#include "core/string.h"

namespace {

// Digits from the least significant end; 32-bit division while the value
// fits in 32 bits.
string decimal(unsigned long long v, bool negative) {
  char buf[24];
  char* p = buf + sizeof buf;
  while (v > 0xFFFFFFFFull) {
    *--p = char('0' + v % 10);
    v /= 10;
  }
  unsigned w = unsigned(v);
  do {
    *--p = char('0' + w % 10);
    w /= 10;
  } while (w);
  if (negative) *--p = '-';
  return string(p, buf + sizeof buf);
}

// The magnitude of a negative value computed in unsigned arithmetic, so the
// smallest value of each width has one.
unsigned long long magnitude(long long v) { return v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v; }

}  // namespace

string to_string(int v) { return decimal(magnitude(v), v < 0); }
string to_string(long v) { return decimal(magnitude(v), v < 0); }
string to_string(long long v) { return decimal(magnitude(v), v < 0); }
string to_string(unsigned int v) { return decimal(v, false); }
string to_string(unsigned long v) { return decimal(v, false); }
string to_string(unsigned long long v) { return decimal(v, false); }
