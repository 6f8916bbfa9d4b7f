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

// The index slot layout (see hash2.cpp): the item's address (below 2^48,
// 2-aligned), bit 0 marking a hash shared with another item, and the top
// 16 bits the tag, the top bits of the hash mixed by a multiplication, whose
// top indexBits bits are the home slot.
namespace h2slot {
const uint64_t kAddrMask = 0x0000FFFFFFFFFFFEull;
inline unsigned tagOf(unsigned hash) { return (hash * 0x9E3779B1u) >> 16; }
inline unsigned homeOf(unsigned tag, unsigned bits) { return tag >> (16 - bits); }
inline unsigned tag(uint64_t slot) { return unsigned(slot >> 48); }
inline H2Item* item(uint64_t slot) { return reinterpret_cast<H2Item*>(uintptr_t(slot & kAddrMask)); }
}  // namespace h2slot

// The first item of the hash's chain that eq takes, walking the chain.
const H2Item* h2findChain(const Hash2* t, unsigned hash, const void* key, H2Eq eq);

// Inline, so that the probe and the caller's eq compile into the caller.
inline const H2Item* h2find(const Hash2* t, unsigned hash, const void* key, H2Eq eq) {
  const H2Sub& s = t->sub[hash >> 24];
  if (!s.index) return s.indexOff ? h2findChain(t, hash, key, eq) : nullptr;
  unsigned bits = s.indexBits, mask = (1u << bits) - 1, tag = h2slot::tagOf(hash);
  for (unsigned i = h2slot::homeOf(tag, bits);; i = (i + 1) & mask) {
    uint64_t e = s.index[i];
    if (!e) return nullptr;
    if (h2slot::tag(e) != tag) continue;
    const H2Item* it = h2slot::item(e);
    if (it->hash != hash) continue;
    // The only item of its hash: it is the answer or there is none. Items
    // sharing a hash are taken in chain order.
    if (e & 1) return h2findChain(t, hash, key, eq);
    return eq(it, key) ? it : nullptr;
  }
}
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
