// Untyped vector storage: vector_base over the allocation hooks, svector_base
// over malloc with its end pointer in the block's first word.
#include "core/vector.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char kVectorOom[] = "vector_base::reserve_raw out of memory";
const char kSvectorOom[] = "svector_base::reserve_raw out of memory";

size_t round8(size_t bytes) { return (bytes + 7) & ~size_t(7); }

// Sizes past 32 bits cannot be held by the byte counts: they mean the
// request can never be met.
size_t checkedSum(size_t a, size_t b, const char* reason) {
  size_t s = a + b;
  if (s < a || s > 0xffffffffu) abortWithCause(reason);
  return s;
}

}  // namespace

vector_base::~vector_base() {
  if (begin_) freeRelated(this, begin_);
}

void vector_base::swap_raw(vector_base& other) {
  char* b = begin_;
  char* e = end_;
  begin_ = other.begin_;
  end_ = other.end_;
  other.begin_ = b;
  other.end_ = e;
}

void vector_base::reserve_raw(unsigned bytes, unsigned /*elemSize*/) {
  // Without a block there is nothing to ask the hooks about.
  size_t usable = begin_ ? sizeOfMemRelated(this, begin_) : 0;
  if (usable >= bytes) return;
  size_t used = size_t(end_ - begin_);
  char* nb = static_cast<char*>(reallocRelated(this, begin_, round8(bytes), usable));
  if (!nb) abortWithCause(kVectorOom);
  begin_ = nb;
  end_ = nb + used;
}

char* vector_base::insert_raw(char* pos, unsigned count, unsigned elemSize) {
  size_t bytes = size_t(count) * elemSize;
  size_t off = size_t(pos - begin_);
  size_t used = size_t(end_ - begin_);
  reserve_raw(unsigned(checkedSum(used, bytes, kVectorOom)), elemSize);
  char* p = begin_ + off;
  if (bytes) memmove(p + bytes, p, used - off);
  end_ += bytes;
  return p;
}

char* vector_base::erase_raw(char* first, char* last) {
  if (first != last) {
    memmove(first, last, size_t(end_ - last));
    end_ -= last - first;
  }
  return first;
}

// svector_base: the block is [end word][elements...]; data_ points just past
// the end word.

svector_base::~svector_base() {
  if (data_) free(data_ - sizeof(char*));
}

size_t svector_base::capacity_raw() const {
  if (!data_) return 0;
  return sizeOfAllocatedMem(data_ - sizeof(char*)) - sizeof(char*);
}

void svector_base::reserve_raw(unsigned bytes, unsigned elemSize) {
  size_t want;
  size_t used = 0;
  if (data_) {
    if (capacity_raw() >= bytes) return;
    used = size_t(end_word() - data_);
    want = bytes;
    if (want < 2 * size_t(elemSize)) want = 2 * size_t(elemSize);
    if (want < 2 * used) want = 2 * used;
  } else {
    if (bytes == 0) return;
    want = bytes;
    if (want < 2 * size_t(elemSize)) want = 2 * size_t(elemSize);
  }
  char* block = static_cast<char*>(malloc(round8(checkedSum(want, sizeof(char*), kSvectorOom))));
  if (!block) abortWithCause(kSvectorOom);
  char* nd = block + sizeof(char*);
  if (data_) {
    memcpy(nd, data_, used);
    free(data_ - sizeof(char*));
  }
  data_ = nd;
  end_word() = nd + used;
}

char* svector_base::insert_raw(char* pos, unsigned count, unsigned elemSize) {
  if (!data_ && count == 0) return nullptr;
  size_t bytes = size_t(count) * elemSize;
  size_t off = data_ ? size_t(pos - data_) : 0;
  size_t used = data_ ? size_t(end_word() - data_) : 0;
  reserve_raw(unsigned(checkedSum(used, bytes, kSvectorOom)), elemSize);
  char* p = data_ + off;
  if (bytes) memmove(p + bytes, p, used - off);
  end_word() += bytes;
  return p;
}

char* svector_base::erase_raw(char* first, char* last) {
  if (!data_) return nullptr;
  char* end = end_word();
  if (first == data_ && last == end) {
    free(data_ - sizeof(char*));
    data_ = nullptr;
    return nullptr;
  }
  if (first != last) {
    memmove(first, last, size_t(end - last));
    end_word() = end - (last - first);
  }
  return first;
}

// The byte buffer's range insert is part of the library's interface: one
// exported instance beside the copies the programs compile from the header.
template unsigned char* vector<unsigned char>::insert<const unsigned char*, void>(const unsigned char*,
                                                                                const unsigned char*,
                                                                                const unsigned char*);
