// zl::Allocator: hands out the lowest free id of a range.
#pragma once

#include <stdint.h>

#include "core/vector.h"

namespace zl {

class Allocator {
 public:
  // No id: outside every range an allocator can have.
  static constexpr uint32_t NONE = 0xffffffffu;

  // Ids first..last (last at most 0xfffffffe).
  Allocator(uint32_t first, uint32_t last);

  // The lowest free id, now in use; NONE when all are in use.
  uint32_t alloc();
  // Marks a given id as used (ids restored from a store). False when it is
  // outside the range or already used.
  bool take(uint32_t id);
  // Gives an id back; ids not in use are ignored.
  void free(uint32_t id);
  bool used(uint32_t id) const;
  unsigned count() const { return unsigned(used_.size()); }

 private:
  unsigned position(uint32_t id) const;  // first used id not below id

  uint32_t first_;
  uint32_t last_;
  vector<uint32_t> used_;  // sorted
};

}  // namespace zl
