// BinView: a read-only byte range with two printed forms. BinWriter: a byte
// buffer that hands out aligned pieces of room and remembers a failure, so a
// serialiser writes a whole record and checks the state once at the end.
// Blocks go through the core library's allocation hooks.
#pragma once

#include <stdint.h>

#include "core/ostream.h"

struct BinView {
  const uint8_t* begin;
  const uint8_t* end;

  // The bytes as a hex dump (count, rows of 16).
  void print(ostream& os) const;
  // A double-quoted console literal: '"', '$' and '\' get a backslash, bytes
  // outside 0x20-0x7E are written as a backslash and two hex digits.
  void printConsoleString(ostream& os) const;
};

class BinWriter {
 public:
  enum State : uint32_t {
    EMPTY = 0,  // no buffer yet
    OWNED = 1,  // a heap block of its own
    FIXED = 2,  // the caller's heap block, which cannot grow
    FAILED = 3, // no buffer; every further request fails
  };

  struct CopyInitializer {
    const uint8_t* begin;
    const uint8_t* end;
    State state;
  };

  BinWriter() : BinWriter(CopyInitializer{nullptr, nullptr, EMPTY}) {}
  explicit BinWriter(CopyInitializer init);
  ~BinWriter();
  BinWriter(const BinWriter&) = delete;
  BinWriter& operator=(const BinWriter&) = delete;

  void growTo(unsigned size);
  // n bytes at the next multiple of align (a power of two) after the used
  // bytes, or null when failed. Earlier pieces may move with the next call.
  void* alloc(unsigned n, unsigned align);
  void print(ostream& os) const;

  uint8_t* data() const { return data_; }
  unsigned used() const { return used_; }
  unsigned capacity() const { return capacity_; }
  State state() const { return state_; }

 private:
  void fail();

  uint8_t* data_ = nullptr;
  uint32_t used_ = 0;
  uint32_t capacity_ = 0;
  State state_ = EMPTY;
};
