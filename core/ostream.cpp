/*
 * Turns text, numbers and pointers into characters and hands them to the stream buffer. The
 * formatted inserters build their text locally and pass it to one padding helper, which uses up
 * the width and writes through write(). Writing needs a state of 0, while seeking tolerates eof; a
 * refusing buffer sets bad on a write and fail on a seek.
 */
#include "core/ostream.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

ostream::~ostream() {}

ostream& ostream::put(char c) {
  // A stream without a buffer is bad, so testing the state first also keeps rdbuf() from being
  // used when null.
  if (rdstate() == 0 && rdbuf()->sputc(c) == -1) setstate(badbit);
  return *this;
}

ostream& ostream::write(const char* p, unsigned n) {
  if (rdstate() != 0) return *this;
  while (n > 0) {
    // xsputn may take only part: for 10 bytes it can take 6, then 4. Taking none ends the loop,
    // which would otherwise spin forever.
    unsigned took = rdbuf()->xsputn(p, n);
    if (took == 0) {
      setstate(badbit);
      break;
    }
    p += took;
    n -= took;
  }
  return *this;
}

ostream& ostream::flush() {
  if (rdstate() == 0 && rdbuf()->sync() == -1) setstate(badbit);
  return *this;
}

ostream& ostream::seekp(unsigned pos) {
  if ((rdstate() & (badbit | failbit)) == 0 && rdbuf()->seekpos(pos, out) == -1) setstate(failbit);
  return *this;
}

ostream& ostream::seekp(unsigned off, unsigned dir) {
  if ((rdstate() & (badbit | failbit)) == 0 && rdbuf()->seekoff(off, dir, out) == -1)
    setstate(failbit);
  return *this;
}

long ostream::tellp() {
  if (rdstate() & (badbit | failbit)) return -1;
  return rdbuf()->seekoff(0, cur, out);
}

ostream& endl(ostream& os) {
  os.put('\n');
  return os.flush();
}

ostream& flush(ostream& os) { return os.flush(); }

namespace {

// One padded item: the width and the left adjustment apply to this item only.
ostream& padded(ostream& os, const char* p, unsigned n) {
  // Both settings are read before they are reset below. The reset precedes the early return, so an
  // item wider than the width uses it up too.
  unsigned w = os.width();
  unsigned f = os.flags();
  os.setf(ios::right, ios::adjustfield);
  os.width(0);
  if (n >= w) return os.write(p, n);

  char pad[64];
  memset(pad, os.fill(), sizeof pad);
  if (f & ios::left) os.write(p, n);
  // Width 6 and fill '*' turn "ab" into "****ab", or "ab****" with left. Padding of 150 goes out
  // as 64, 64 and 22.
  for (unsigned left = w - n; left > 0;) {
    unsigned chunk = left < sizeof pad ? left : unsigned(sizeof pad);
    os.write(pad, chunk);
    left -= chunk;
  }
  if (!(f & ios::left)) os.write(p, n);
  return os;
}

unsigned baseOf(const ostream& os) {
  unsigned f = os.flags();
  if (f & ios::oct) return 8;
  if (f & ios::hex) return 16;
  return 10;
}

// Writes the "0x" / "0" prefix as its own item when showbase asks for it.
void showBase(ostream& os, unsigned base) {
  if (!(os.flags() & ios::showbase)) return;
  // The prefix consumes the width: 255 in hex with width 6 prints four fills, "0x", then "ff"
  // unpadded.
  if (base == 16) padded(os, "0x", 2);
  else if (base == 8) padded(os, "0", 1);
}

ostream& printUnsigned(ostream& os, unsigned long long v) {
  unsigned base = baseOf(os);
  const char* fmt = base == 16 ? "%llx" : base == 8 ? "%llo" : "%llu";
  // The longest text is 2^64 - 1 in octal, 22 digits and the terminator.
  char text[32];
  int n = snprintf(text, sizeof text, fmt, v);
  showBase(os, base);
  return padded(os, text, unsigned(n));
}

ostream& printSigned(ostream& os, long long v, unsigned long long asUnsigned) {
  // The caller supplies asUnsigned because widening a negative int directly would sign-extend it
  // to sixteen hex digits.
  if (baseOf(os) != 10) return printUnsigned(os, asUnsigned);
  char text[32];
  int n = snprintf(text, sizeof text, "%lld", v);
  return padded(os, text, unsigned(n));
}

}  // namespace

ostream& operator<<(ostream& os, const char* text) {
  if (!text) text = "(null)";
  return padded(os, text, unsigned(strlen(text)));
}

ostream& operator<<(ostream& os, string_view text) { return padded(os, text.data(), text.size()); }

ostream& operator<<(ostream& os, char c) { return padded(os, &c, 1); }

// The signed types print as the unsigned value of their own width in the
// other bases, so -1 as an int is "ffffffff".
ostream& operator<<(ostream& os, int v) { return printSigned(os, v, static_cast<unsigned int>(v)); }
ostream& operator<<(ostream& os, unsigned int v) { return printUnsigned(os, v); }
ostream& operator<<(ostream& os, long v) { return printSigned(os, v, static_cast<unsigned long>(v)); }
ostream& operator<<(ostream& os, unsigned long v) { return printUnsigned(os, v); }
ostream& operator<<(ostream& os, long long v) {
  return printSigned(os, v, static_cast<unsigned long long>(v));
}
ostream& operator<<(ostream& os, unsigned long long v) { return printUnsigned(os, v); }

ostream& operator<<(ostream& os, bool v) {
  if (os.flags() & ios::boolalpha) return v ? padded(os, "true", 4) : padded(os, "false", 5);
  return padded(os, v ? "1" : "0", 1);
}

ostream& operator<<(ostream& os, const void* p) {
  // The setf with basefield also clears oct, which baseOf would prefer. Restoring the saved flags
  // brings back the adjustment that padded reset.
  unsigned saved = os.flags();
  os.setf(ios::showbase);
  os.setf(ios::hex, ios::basefield);
  printUnsigned(os, reinterpret_cast<uintptr_t>(p));
  os.flags(saved);
  return os;
}

ostream& operator<<(ostream& os, double v) {
  char text[32];
  const char* fmt = (os.flags() & ios::scientific) ? "%.*e" : "%.*f";
  snprintf(text, sizeof text, fmt, int(os.precision()), v);
  // Measured from the stored text, since snprintf returns the length the full text would have had,
  // even beyond the array.
  return padded(os, text, unsigned(strlen(text)));
}

// Copies raw characters, leaving the width untouched. With 300 available it moves 256, then 44;
// with none reported it takes a single character through sbumpc, and -1 there ends the copy
// without setting a state bit.
ostream& operator<<(ostream& os, streambuf* sb) {
  if (os.rdstate() != 0) return os;
  if (!sb) {
    os.setstate(ios::badbit);
    return os;
  }
  char chunk[256];
  while (os.rdstate() == 0) {
    int avail = sb->in_avail();
    if (avail > 0) {
      unsigned want = unsigned(avail) < sizeof chunk ? unsigned(avail) : unsigned(sizeof chunk);
      unsigned got = sb->xsgetn(chunk, want);
      os.write(chunk, got);
      if (got < want) break;
      continue;
    }
    int c = sb->sbumpc();
    if (c == -1) break;
    os.put(static_cast<char>(c));
  }
  return os;
}
