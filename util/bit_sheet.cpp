/*
 * Keeps a matrix of bits that can gain and lose rows and columns, a fixed-size bit array, and a
 * small script runner that drives two sheets to check them. Rows lie one after another in a single
 * block, each in whole 32-bit words, with column c at bit c % 32 of word c / 32. Row edits move
 * whole rows, while column edits go through changeCols, which lays the rows out for the new word
 * count and has a callback shift the bits. Those callbacks clear the bits past the last column,
 * because operator== compares whole words.
 */
#include "util/bit_sheet.h"

#include <stdlib.h>
#include <string.h>

#include "core/hooks.h"
#include "core/iostream.h"
#include "core/sstream.h"
#include "util/hash.h"
#include "util/stream_util.h"

namespace {

// 32 bits of row w starting at bit pos (which may be negative); bits outside
// the words are 0.
uint32_t extract(const uint32_t* w, unsigned words, long long pos) {
  auto at = [&](long long i) -> uint64_t { return i >= 0 && i < (long long)words ? w[i] : 0; };
  // Rounds toward minus infinity, so the shift stays within 0 to 31. For pos -5, q is -1 and s is
  // 27: the low 5 bits of the result come from the zeros before the row, and bit 0 of the row
  // lands at bit 5.
  long long q = pos >= 0 ? pos / 32 : -((-pos + 31) / 32);
  unsigned s = (unsigned)(pos - q * 32);
  uint64_t v = at(q) | (at(q + 1) << 32);
  return (uint32_t)(v >> s);
}

void clearTail(uint32_t* row, unsigned cols) {
  // With a multiple of 32 columns there is no partial word, and row[cols / 32] would lie past the
  // row.
  if (cols % 32) row[cols / 32] &= (1u << (cols % 32)) - 1;
}

}  // namespace

BitSheet::~BitSheet() { free(bits_); }

void BitSheet::resizeBlock(size_t words) {
  // realloc with size 0 has no dependable result; freeing here keeps bits_ null when the sheet has
  // no words.
  if (words == 0) {
    free(bits_);
    bits_ = nullptr;
    return;
  }
  uint32_t* b = static_cast<uint32_t*>(realloc(bits_, words * 4));
  if (!b) abortWithCause("BitSheet: out of memory");
  bits_ = b;
}

bool BitSheet::get(unsigned r, unsigned c) const {
  return r < rows_ && c < cols_ && bits_ && ((row(r)[c / 32] >> (c % 32)) & 1);
}

void BitSheet::set(unsigned r, unsigned c, bool v) {
  if (r >= rows_ || c >= cols_ || !bits_) return;
  uint32_t& w = row(r)[c / 32];
  w = v ? w | (1u << (c % 32)) : w & ~(1u << (c % 32));
}

void BitSheet::clear() {
  free(bits_);
  bits_ = nullptr;
  rows_ = cols_ = 0;
}

void BitSheet::swap(BitSheet& o) {
  BitSheet* a = this;
  unsigned r = a->rows_, c = a->cols_;
  uint32_t* b = a->bits_;
  a->rows_ = o.rows_;
  a->cols_ = o.cols_;
  a->bits_ = o.bits_;
  o.rows_ = r;
  o.cols_ = c;
  o.bits_ = b;
}

bool BitSheet::operator==(const BitSheet& o) const {
  if (rows_ != o.rows_ || cols_ != o.cols_) return false;
  size_t n = (size_t)rows_ * wordsFor(cols_);
  return n == 0 || memcmp(bits_, o.bits_, n * 4) == 0;
}

// The new rows hold whatever was in the block until the caller fills them. An insert past the end
// also fills the gap: with 2 rows, at 5 and n 1, n becomes 4 and the sheet ends with 6 rows.
void BitSheet::insertRows(unsigned at, unsigned n) {
  if (at > rows_) {
    n += at - rows_;
    at = rows_;
  }
  unsigned w = wordsFor(cols_);
  if (n == 0) return;
  if (w == 0) {
    rows_ += n;
    return;
  }
  resizeBlock((size_t)(rows_ + n) * w);
  memmove(bits_ + (size_t)(at + n) * w, bits_ + (size_t)at * w, (size_t)(rows_ - at) * w * 4);
  rows_ += n;
}

void BitSheet::insertEmptyRows(unsigned at, unsigned n) {
  // insertRows adjusts only its own copies, so the same clamp is needed here for memset to cover
  // the gap rows too.
  if (at > rows_) {
    n += at - rows_;
    at = rows_;
  }
  insertRows(at, n);
  if (bits_ && n) memset(row(at), 0, (size_t)n * wordsFor(cols_) * 4);
}

void BitSheet::dupRows(unsigned at, unsigned n) {
  if (at >= rows_) {
    insertEmptyRows(rows_, n);
    return;
  }
  insertRows(at, n);
  if (!bits_) return;
  unsigned w = wordsFor(cols_);
  for (unsigned i = 0; i < n; i++) memcpy(row(at + i), row(at + n), w * 4);
}

void BitSheet::removeRows(unsigned at, unsigned n) {
  if (at >= rows_ || n == 0 || !bits_) return;
  if (n > rows_ - at) n = rows_ - at;
  unsigned w = wordsFor(cols_);
  memmove(bits_ + (size_t)at * w, bits_ + (size_t)(at + n) * w, (size_t)(rows_ - at - n) * w * 4);
  rows_ -= n;
  resizeBlock((size_t)rows_ * w);
}

void BitSheet::changeCols(unsigned cols, function_ref<void(uint32_t* row)> fix) {
  unsigned oldW = wordsFor(cols_), newW = wordsFor(cols);
  if (cols == 0) {
    resizeBlock(0);
    cols_ = 0;
    return;
  }
  if (rows_ == 0) {
    cols_ = cols;
    return;
  }
  if (newW <= oldW) {
    // Rows move toward the start: first to last, then the block shrinks.
    for (unsigned r = 0; r < rows_; r++) {
      uint32_t* dst = bits_ + (size_t)r * newW;
      // Copies all oldW words, so the tail can spill over the next row's new place but not over
      // its old one, which starts at (r + 1) * oldW and is still to be read.
      memmove(dst, bits_ + (size_t)r * oldW, oldW * 4);
      fix(dst);
    }
    resizeBlock((size_t)rows_ * newW);
  } else {
    // The block grows first; rows move toward the end, last to first.
    resizeBlock((size_t)rows_ * newW);
    for (unsigned r = rows_; r-- > 0;) {
      uint32_t* dst = bits_ + (size_t)r * newW;
      memmove(dst, bits_ + (size_t)r * oldW, oldW * 4);
      fix(dst);
    }
  }
  cols_ = cols;
}

void BitSheet::insertCols(unsigned at, unsigned n) {
  if (at > cols_) {
    n += at - cols_;
    at = cols_;
  }
  if (n == 0) return;
  if (rows_ == 0) {
    cols_ += n;
    return;
  }
  unsigned oldW = wordsFor(cols_), newCols = cols_ + n, newW = wordsFor(newCols);
  // The extra word keeps the size above 0 for a sheet with rows but no columns, since malloc(0)
  // may return null.
  uint32_t* old = static_cast<uint32_t*>(malloc((oldW + 1) * 4));
  if (!old) abortWithCause("BitSheet: out of memory");
  // From at on, new column c takes old column c - n, so the inserted columns hold leftovers until
  // the caller sets them. The bits below at that share its word are then put back from the copy.
  changeCols(newCols, [&](uint32_t* r) {
    memcpy(old, r, oldW * 4);
    // From the last word down to the word holding bit at.
    for (unsigned w = newW; w-- > at / 32;) r[w] = extract(old, oldW, (long long)w * 32 - n);
    if (at % 32 && at / 32 < oldW) {
      uint32_t low = (1u << (at % 32)) - 1;
      r[at / 32] = (r[at / 32] & ~low) | (old[at / 32] & low);
    }
    clearTail(r, newCols);
  });
  free(old);
}

void BitSheet::insertEmptyCols(unsigned at, unsigned n) {
  if (at > cols_) {
    n += at - cols_;
    at = cols_;
  }
  insertCols(at, n);
  if (!bits_) return;
  for (unsigned r = 0; r < rows_; r++)
    for (unsigned c = at; c < at + n; c++) set(r, c, false);
}

// Inserts count copies of the width columns starting at at, right after them. With at 1, width 2
// and count 2, new columns 3 to 6 read columns 1 to 4: the ascending order lets the second copy
// take its bits from the first.
void BitSheet::dupCols(unsigned at, unsigned count, unsigned width) {
  unsigned n = count * width;
  unsigned from = at + width;
  if (from > cols_) {
    // The group runs past the end: its copies are empty columns there.
    insertEmptyCols(from, n);
    return;
  }
  insertCols(from, n);
  if (!bits_ || width == 0) return;
  for (unsigned r = 0; r < rows_; r++)
    for (unsigned c = from; c < from + n; c++) set(r, c, c >= width && get(r, c - width));
}

void BitSheet::removeCols(unsigned at, unsigned n) {
  if (at >= cols_ || n == 0 || !bits_) return;
  if (n > cols_ - at) n = cols_ - at;
  if (n == cols_) {
    resizeBlock(0);
    cols_ = 0;
    return;
  }
  unsigned oldW = wordsFor(cols_), newCols = cols_ - n, newW = wordsFor(newCols);
  uint32_t* old = static_cast<uint32_t*>(malloc(oldW * 4));
  if (!old) abortWithCause("BitSheet: out of memory");
  // From at on, column c takes old column c + n: with at 5 and n 3, old column 8 lands at 5, and
  // columns 0 to 4 are restored from the copy.
  changeCols(newCols, [&](uint32_t* r) {
    memcpy(old, r, oldW * 4);
    for (unsigned w = at / 32; w < newW; w++) r[w] = extract(old, oldW, (long long)w * 32 + n);
    if (at % 32) {
      uint32_t low = (1u << (at % 32)) - 1;
      r[at / 32] = (r[at / 32] & ~low) | (old[at / 32] & low);
    }
    clearTail(r, newCols);
  });
  free(old);
}

ostream& operator<<(ostream& os, const BitSheet& s) {
  os << "BSH{";
  for (unsigned r = 0; r < s.rows(); r++) {
    os.put(' ');
    for (unsigned c = 0; c < s.cols(); c++) os.put(s.get(r, c) ? 'X' : '.');
  }
  return os << " }";
}

namespace {

struct Check {
  const char* script;
  const char* expected;
};

// In the second script i03 adds three rows, I01 one column, s101 sets row 1, column 0, D01 doubles
// that column, and I11 puts an empty one between the two, which leaves X.X in the middle row.
const Check kChecks[] = {
    {"eErcg00g09g99g90", "E=R0C0....:BSH{ }:BSH{ }"},
    {"i03I01s101D01I11", ":BSH{ ... X.X ... }:BSH{ }"},
    {"I0Zi02Si02I0ZEs1Z1EsZ01Eg1ZgZ0s111Es0Y1X23",
     "===..!:BSH{ ...............................X .X.............................. }:BSH{ "
     "................................... ................................... }"},
    {"I03i03s111D12d12", ":BSH{ ..... .XXX. .XXX. .XXX. ..... }:BSH{ }"},
    {"i01I01s001D0Zs0Y0s0W0X0AIFA", ":BSH{ XXXXXXXXXXXXXXX..........XXXXXXX.X.X }:BSH{ }"},
};

unsigned argValue(char ch) {
  if (ch >= '0' && ch <= '9') return (unsigned)(ch - '0');
  if (ch >= 'A' && ch <= 'Z') return (unsigned)(ch - 'A' + 10);
  return (unsigned char)ch;
}

// Runs the script; false when a "T" stopped it before the final output.
bool run(const char* d, unsigned len, ostream& out) {
  BitSheet a, b;
  unsigned i = 0;
  auto args = [&](unsigned n, unsigned* v) {
    if (len - i < n) return false;
    for (unsigned k = 0; k < n; k++) v[k] = argValue(d[i + k]);
    i += n;
    return true;
  };
  unsigned v[3];
  while (i < len) {
    char cmd = d[i++];
    bool ok = true;
    switch (cmd) {
      case 'C': a.clear(); break;
      // Arguments are consumed before the size test, so a command skipped on a large sheet does
      // not leave them to be read as commands.
      case 'D': if ((ok = args(2, v)) && a.cols() <= 254) a.dupCols(v[0], v[1], 1); break;
      case 'E': out << (a == b ? "=" : "!"); break;
      case 'I': if ((ok = args(2, v)) && a.cols() <= 254) a.insertEmptyCols(v[0], v[1]); break;
      case 'S': a.swap(b); break;
      case 'T': {
        // No script in kChecks holds a T, so the nested run goes only one level deep.
        for (const Check& c : kChecks) {
          ostringstream got;
          run(c.script, (unsigned)strlen(c.script), got);
          string g = got.str();
          if (g == c.expected) continue;
          cerr << "FAIL " << c.script << ": '" << g << "' != '" << c.expected << "'" << endl;
        }
        return false;
      }
      case 'X': if ((ok = args(2, v))) a.removeCols(v[0], v[1]); break;
      case 'c': out << "C" << a.rows(); break;
      case 'd': if ((ok = args(2, v)) && a.rows() <= 254) a.dupRows(v[0], v[1]); break;
      case 'e': out << (a.rows() == 0 && a.cols() == 0 ? "E" : "F"); break;
      case 'g': if ((ok = args(2, v))) out << (a.get(v[0], v[1]) ? "X" : "."); break;
      case 'i': if ((ok = args(2, v)) && a.rows() <= 254) a.insertEmptyRows(v[0], v[1]); break;
      case 'p': out << "#" << a; break;
      case 'r': out << "R" << a.rows(); break;
      case 's': if ((ok = args(3, v))) a.set(v[0], v[1], v[2] != 0); break;
      case 'x': if ((ok = args(2, v))) a.removeRows(v[0], v[1]); break;
      default: ok = false; break;
    }
    if (!ok) break;
  }
  out << ":" << a << ":" << b;
  return true;
}

}  // namespace

void runBitSheetScript(const char* data, unsigned len, ostream& out) { run(data, len, out); }

void fuzzBitSheet(char* data, unsigned len) {
  if (run(data, len, cout)) cout << endl;
}

BitArray::BitArray(unsigned bits) : count_(bits) {
  // count_ decides whether the bits are in place or on the heap, so it has to stay fixed after
  // construction.
  if (bits <= 32) {
    inPlace_ = 0;
    return;
  }
  heap_ = static_cast<uint32_t*>(calloc((bits + 31) / 32, 4));
  if (!heap_) abortWithCause("BitArray: out of memory");
}

BitArray::~BitArray() {
  if (count_ > 32) free(heap_);
}

void BitArray::set(unsigned i, bool v) {
  if (i >= count_) return;
  uint32_t& w = const_cast<uint32_t*>(words())[i / 32];
  w = v ? w | (1u << (i % 32)) : w & ~(1u << (i % 32));
}

// Trailing zero words are left out, so equal sets of bits hash alike whatever the array's length:
// 40 bits with only bit 3 set hash as the single word 8, just as a 32-bit array would.
unsigned BitArray::hash(unsigned seed) const {
  const uint32_t* w = words();
  unsigned n = count_ <= 32 ? 1 : (count_ + 31) / 32;
  while (n > 1 && w[n - 1] == 0) n--;
  return n == 1 ? hashFixed<4>(w, seed) : hashVar(w, n * 4, seed);
}

ostream& operator<<(ostream& os, const BitArray& a) {
  return os << LoRaw{a.words(), a.size() <= 32 ? 4 : a.size() / 8};
}
