// zl::Allocator.
#include "platform/qmsg/allocator.h"

namespace zl {

Allocator::Allocator(uint32_t first, uint32_t last)
    : first_(first), last_(last < NONE ? last : NONE - 1) {}

unsigned Allocator::position(uint32_t id) const {
  unsigned lo = 0, hi = unsigned(used_.size());
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (used_[mid] < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t Allocator::alloc() {
  // used_[i] == first_ + i holds for a prefix of the sorted ids; the first
  // place where it fails is the lowest gap.
  unsigned lo = 0, hi = unsigned(used_.size());
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (used_[mid] == first_ + mid)
      lo = mid + 1;
    else
      hi = mid;
  }
  uint64_t id = uint64_t(first_) + lo;
  if (first_ > last_ || id > last_) return NONE;
  used_.insert(used_.begin() + lo, uint32_t(id));
  return uint32_t(id);
}

bool Allocator::take(uint32_t id) {
  if (id < first_ || id > last_) return false;
  unsigned i = position(id);
  if (i < used_.size() && used_[i] == id) return false;
  used_.insert(used_.begin() + i, id);
  return true;
}

void Allocator::free(uint32_t id) {
  unsigned i = position(id);
  if (i < used_.size() && used_[i] == id) used_.erase(used_.begin() + i);
}

bool Allocator::used(uint32_t id) const {
  unsigned i = position(id);
  return i < used_.size() && used_[i] == id;
}

}  // namespace zl
