// BitSheet: a matrix of bits whose rows and columns can be inserted,
// duplicated and removed anywhere. Row r holds ceil(cols / 32) words; the bit
// of row r, column c is bit c % 32 of word c / 32 of that row; bits of the
// last word beyond the column count are kept 0. Positions beyond the end are
// moved to the end and the gap added to the count.
//
// BitArray: a bit string (in place up to 32 bits) with a hash in which
// trailing zero words do not count, printed as raw hex bytes.
#pragma once

#include <stdint.h>

#include "core/ostream.h"
#include "util/function_ref.h"

class BitSheet {
 public:
  BitSheet() = default;
  ~BitSheet();
  BitSheet(const BitSheet&) = delete;
  BitSheet& operator=(const BitSheet&) = delete;

  unsigned rows() const { return rows_; }
  unsigned cols() const { return cols_; }
  bool get(unsigned r, unsigned c) const;
  void set(unsigned r, unsigned c, bool v);
  void clear();
  void swap(BitSheet& o);
  bool operator==(const BitSheet& o) const;

  // New rows' bits are not defined.
  void insertRows(unsigned at, unsigned n);
  void insertEmptyRows(unsigned at, unsigned n);
  // n copies of row at in front of it; at or beyond the end: n empty rows.
  void dupRows(unsigned at, unsigned n);
  void removeRows(unsigned at, unsigned n);
  // Relays every row out for cols columns; fix turns the row's old words
  // (placed at its new position) into the new row.
  void changeCols(unsigned cols, function_ref<void(uint32_t* row)> fix);
  // The n new columns' bits are not defined.
  void insertCols(unsigned at, unsigned n);
  void insertEmptyCols(unsigned at, unsigned n);
  // count copies of the columns at..at+width-1 right after them.
  void dupCols(unsigned at, unsigned count, unsigned width);
  void removeCols(unsigned at, unsigned n);

 private:
  static unsigned wordsFor(unsigned cols) { return (cols + 31) / 32; }
  uint32_t* row(unsigned r) const { return bits_ + (size_t)r * wordsFor(cols_); }
  void resizeBlock(size_t words);

  unsigned rows_ = 0;
  unsigned cols_ = 0;
  uint32_t* bits_ = nullptr;
};

ostream& operator<<(ostream& os, const BitSheet& s);

// Runs the command script data on two sheets and prints the result on cout.
void fuzzBitSheet(char* data, unsigned len);
// Runs one script into text (the interpreter behind fuzzBitSheet).
void runBitSheetScript(const char* data, unsigned len, ostream& out);

class BitArray {
 public:
  explicit BitArray(unsigned bits = 0);
  ~BitArray();
  BitArray(const BitArray&) = delete;
  BitArray& operator=(const BitArray&) = delete;

  unsigned size() const { return count_; }
  bool get(unsigned i) const { return (words()[i / 32] >> (i % 32)) & 1; }
  void set(unsigned i, bool v);
  const uint32_t* words() const { return count_ <= 32 ? &inPlace_ : heap_; }
  unsigned hash(unsigned seed) const;

 private:
  unsigned count_;
  union {
    uint32_t inPlace_;
    uint32_t* heap_;
  };
};

ostream& operator<<(ostream& os, const BitArray& a);
