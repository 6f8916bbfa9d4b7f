/*
 * Writes byte ranges as text and keeps the growing buffer that serialisers fill. alloc rounds the
 * end of the used bytes up to an aligned address and asks growTo for room, which may move the
 * block. Errors end in fail, which releases an owned block and leaves a state in which later
 * requests do nothing.
 */
#include "util/bin_buffer.h"

#include <string.h>

#include "core/hooks.h"
#include "util/stream_util.h"

void BinView::print(ostream& os) const { os << LoHex{begin, (unsigned)(end - begin)}; }

void BinView::printConsoleString(ostream& os) const {
  static const char hex[] = "0123456789ABCDEF";
  os.put('"');
  for (const uint8_t* p = begin; p < end; p++) {
    uint8_t b = *p;
    if (b == '"' || b == '$' || b == '\\') {
      os.put('\\');
      os.put((char)b);
    } else if (b < 0x20 || b > 0x7E) {
      os.put('\\');
      os.put(hex[b >> 4]);
      os.put(hex[b & 15]);
    } else {
      os.put((char)b);
    }
  }
  os.put('"');
}

// OWNED copies the caller's bytes and allocates at least one, so that an empty range still gets a
// block; FIXED uses the caller's pointer itself, and the hooks report its size.
BinWriter::BinWriter(CopyInitializer init)
    : data_(const_cast<uint8_t*>(init.begin)),
      used_((uint32_t)(init.end - init.begin)),
      state_(init.state) {
  if (state_ == EMPTY) {
    data_ = nullptr;
    used_ = 0;
    return;
  }
  if (state_ == FAILED) {
    fail();
    return;
  }
  if (state_ == OWNED) {
    data_ = static_cast<uint8_t*>(mallocRelated(this, used_ ? used_ : 1));
    if (!data_) {
      fail();
      return;
    }
    if (used_) memcpy(data_, init.begin, used_);
  }
  capacity_ = (uint32_t)sizeOfMemRelated(this, data_);
}

BinWriter::~BinWriter() {
  if (state_ == OWNED) freeRelated(this, data_);
  data_ = nullptr;
  used_ = capacity_ = 0;
  state_ = EMPTY;
}

void BinWriter::fail() {
  if (state_ == OWNED && data_) freeRelated(this, data_);
  data_ = nullptr;
  used_ = capacity_ = 0;
  state_ = FAILED;
}

void BinWriter::growTo(unsigned size) {
  if (state_ == FAILED || capacity_ >= size) return;
  if (state_ == FIXED) {
    fail();
    return;
  }
  // Grows to exactly size, with no spare room. If reallocation fails the old block is still in
  // data_, and fail frees it.
  void* b = state_ == EMPTY ? mallocRelated(this, size) : reallocRelated(this, data_, size, capacity_);
  if (!b) {
    fail();
    return;
  }
  data_ = static_cast<uint8_t*>(b);
  state_ = OWNED;
  capacity_ = size;
}

void* BinWriter::alloc(unsigned n, unsigned align) {
  if (state_ == FAILED) return nullptr;
  if (align == 0 || (align & (align - 1))) align = 1;
  uintptr_t base = (uintptr_t)data_;
  // Rounds the address, not the offset: with base 0x1004, 3 bytes used and align 8, end is 0x1008
  // and offset 4. The 64-bit sums let the check below see a size past 32 bits.
  uint64_t end = ((uint64_t)(base + used_) + align - 1) & ~(uint64_t)(align - 1);
  uint64_t offset = end - base;
  uint64_t newUsed = offset + n;
  if (newUsed > 0xFFFFFFFFull) {
    fail();
    return nullptr;
  }
  if (newUsed > capacity_) {
    growTo((unsigned)newUsed);
    if (state_ == FAILED) return nullptr;
  }
  used_ = (uint32_t)newUsed;
  return data_ + offset;
}

void BinWriter::print(ostream& os) const {
  os << static_cast<const void*>(data_) << "[" << used_ << "/" << capacity_ << "]";
}
