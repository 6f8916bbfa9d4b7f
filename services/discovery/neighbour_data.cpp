/*
 * Stores eight variable-length fields in one heap block, and a short id list in two words or a
 * heap array. Only end offsets are kept, since a field starts where the previous one ends; set()
 * therefore builds a whole new block for each change.
 */
#include "services/discovery/neighbour_data.h"

#include <stdlib.h>
#include <string.h>

NeighbourData::~NeighbourData() { free(block_); }

unsigned NeighbourData::end(unsigned i) const {
  return unsigned(block_[2 * i]) | unsigned(block_[2 * i + 1]) << 8;
}

unsigned NeighbourData::size(Field f) const {
  if (!block_) return 0;
  return end(f) - (f ? end(f - 1) : 0);
}

const unsigned char* NeighbourData::data(Field f) const {
  static const unsigned char kNone[1] = {0};
  if (!block_) return kNone;
  return block_ + kHead + (f ? end(f - 1) : 0);
}

void NeighbourData::set(Field f, const void* p, unsigned n) {
  unsigned ends[FIELDS];
  for (unsigned i = 0; i < FIELDS; ++i) ends[i] = block_ ? end(i) : 0;
  unsigned start = f ? ends[f - 1] : 0;
  unsigned old = ends[f] - start;
  if (old == n && (n == 0 || memcmp(block_ + kHead + start, p, n) == 0)) return;
  unsigned total = ends[FIELDS - 1];
  unsigned room = 0xffff - (total - old);
  // The cap keeps each end offset within its 16 bits.
  if (n > room) n = room;
  unsigned newTotal = total - old + n;
  if (newTotal == 0) {
    free(block_);
    block_ = nullptr;
    return;
  }
  // The old block is freed only after the copying, so p may point into it, and a failed malloc
  // loses nothing.
  unsigned char* b = static_cast<unsigned char*>(malloc(kHead + newTotal));
  if (!b) return;  // the old value stays
  unsigned char* bytes = b + kHead;
  if (block_) memcpy(bytes, block_ + kHead, start);
  if (n) memcpy(bytes + start, p, n);
  if (block_) memcpy(bytes + start + n, block_ + kHead + ends[f], total - ends[f]);
  // Later fields shift by the size difference: with ends 3 and 8, growing the first field from 3
  // to 4 bytes gives 4 and 9.
  for (unsigned i = f; i < FIELDS; ++i) ends[i] = ends[i] - old + n;
  for (unsigned i = 0; i < FIELDS; ++i) {
    b[2 * i] = uint8_t(ends[i]);
    b[2 * i + 1] = uint8_t(ends[i] >> 8);
  }
  free(block_);
  block_ = b;
}

uint32_t* IdPath::heap() const {
  uint32_t* h;
  memcpy(&h, w_, sizeof h);
  return h;
}

IdPath::~IdPath() {
  if (n_ > 2) free(heap());
}

void IdPath::assign(const vector<uint32_t>& ids) {
  if (n_ > 2) free(heap());
  n_ = 0;
  if (ids.size() > 2) {
    uint32_t* h = static_cast<uint32_t*>(malloc(ids.size() * sizeof(uint32_t)));
    // n_ is already 0 here, so a failed malloc leaves an empty path and the destructor frees
    // nothing.
    if (!h) return;
    memcpy(h, ids.data(), ids.size() * sizeof(uint32_t));
    memcpy(w_, &h, sizeof h);
  } else {
    for (unsigned i = 0; i < ids.size(); ++i) w_[i] = ids[i];
  }
  n_ = uint32_t(ids.size());
}

vector<uint32_t> IdPath::ids() const {
  const uint32_t* p = n_ > 2 ? heap() : w_;
  return vector<uint32_t>(p, p + n_);
}
