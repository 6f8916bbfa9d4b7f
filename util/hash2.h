// Hash2: an intrusive hash table of 256 sub-tables chosen by the top 8 bits
// of an item's 32-bit hash. Each sub-table doubles its bucket array when it
// holds more than two items per bucket (up to 2^16 buckets) and halves it when
// it holds fewer than half an item per bucket (less a margin of 10), so the
// table grows and shrinks by itself. Walks visit the items in bucket order and
// let their callback add and remove items: a sub-table is not resized while a
// walk is inside it; the held-back resizing is done when the walk leaves.
//
// Beside its chains each sub-table keeps an open-addressed index of its
// items (address and 16 bits of the mixed hash in one word, linear
// probing), so that a find reads one slot and the item it wants instead of
// every item of a chain; only a hash that more than one item has had sends
// the find along the chain.
//
// The caller owns the items; every item starts with an H2Item. A
// zero-initialised Hash2 is an empty table; h2clear frees the bucket arrays
// (the items stay the caller's). No locks: one thread uses a table.
#pragma once

#include <stdint.h>

#include "util/function_ref.h"
#include "util/loop_ctrl.h"

struct H2Item {
  H2Item* next;
  unsigned hash;
};

struct H2Sub {
  H2Item** buckets;  // 2^shift chain heads, null until the first insert
  uint16_t shift;
  int16_t walking;   // walks in progress inside this sub-table
  uint32_t count;
  // The index: 2^indexBits slots of one word each (0: free), null while the
  // sub-table is empty or while the index is off: an item address it cannot
  // hold, or more items than its largest size takes (finds walk the chains).
  uint64_t* index;
  uint16_t indexBits;
  uint16_t indexOff;
};

struct Hash2 {
  H2Sub sub[256];
};

typedef function_ref<bool(const H2Item* item, const void* key)> H2Eq;
typedef function_ref<H2Item*(unsigned hash, const void* key)> H2Create;

const H2Item* h2find(const Hash2* t, unsigned hash, const void* key, H2Eq eq);
H2Item* h2get(Hash2* t, unsigned hash, const void* key, H2Eq eq, H2Create create);
void h2remove(Hash2* t, const H2Item* item, function_ref<void(const H2Item*)> fn = nullptr);
LoopCtrl h2walkHash(Hash2* t, unsigned hash, function_ref<LoopCtrl(H2Item*)> fn);
LoopCtrl h2walkFrom(Hash2* t, function_ref<LoopCtrl(H2Item*)> fn, unsigned hash,
                    const H2Item* from = nullptr);
inline LoopCtrl h2walk(Hash2* t, function_ref<LoopCtrl(H2Item*)> fn) {
  return h2walkFrom(t, fn, 0, nullptr);
}
void h2walkAll(Hash2* t, function_ref<void(H2Item*)> fn);
void h2removeAll(Hash2* t, function_ref<bool(H2Item*)> pred, function_ref<void(const H2Item*)> fn);
// Frees every bucket array; the table is empty afterwards.
void h2clear(Hash2* t);

// Fuzz entry point: for each 32-bit value of data, an item with that value as
// hash and key is removed when present, else added; the table is checked and
// freed at the end.
void fuzzHash2(char* data, unsigned len);
