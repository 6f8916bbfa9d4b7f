#include "util/hash2.h"

#include <stdlib.h>
#include <string.h>

#include "core/hooks.h"
#include "core/vector.h"

namespace {

const unsigned kMaxShift = 16;

inline unsigned bucketOf(unsigned hash, unsigned shift) {
  return shift ? (uint32_t)(hash << 8) >> (32 - shift) : 0;
}

inline H2Sub& subOf(Hash2* t, unsigned hash) { return t->sub[hash >> 24]; }

H2Item** newBuckets(unsigned n) {
  H2Item** b = static_cast<H2Item**>(calloc(n, sizeof(H2Item*)));
  if (!b) abortWithCause("Hash2: out of memory");
  return b;
}

void grow(H2Sub& s) {
  unsigned old = 1u << s.shift;
  H2Item** b = newBuckets(old * 2);
  s.shift++;
  for (unsigned i = 0; i < old; i++) {
    for (H2Item* it = s.buckets[i]; it;) {
      H2Item* next = it->next;
      H2Item** head = &b[bucketOf(it->hash, s.shift)];
      it->next = *head;
      *head = it;
      it = next;
    }
  }
  free(s.buckets);
  s.buckets = b;
}

void shrinkOnce(H2Sub& s) {
  unsigned half = 1u << (s.shift - 1);
  H2Item** b = newBuckets(half);
  for (unsigned i = 0; i < half; i++) {
    // Chain 2i first, then chain 2i+1.
    H2Item** tail = &b[i];
    for (unsigned j = 2 * i; j <= 2 * i + 1; j++) {
      *tail = s.buckets[j];
      while (*tail) tail = &(*tail)->next;
    }
  }
  free(s.buckets);
  s.buckets = b;
  s.shift--;
}

// --- the index ------------------------------------------------------------
//
// A slot holds the item's address (below 2^48, 2-aligned), in bit 0 the
// mark that another item with the same hash has been in the index since it
// was last rebuilt, and in the top 16 bits the tag: the top bits of the
// hash mixed by a multiplication. The tag's top indexBits bits are the home
// slot, so slots move without reading their items.

const unsigned kMinIndexBits = 3, kMaxIndexBits = 16;

using h2slot::homeOf;
using h2slot::tagOf;
inline unsigned slotTag(uint64_t slot) { return h2slot::tag(slot); }
inline H2Item* slotItem(uint64_t slot) { return h2slot::item(slot); }
inline bool fitsSlot(const H2Item* it) {
  return (reinterpret_cast<uintptr_t>(it) & ~uintptr_t(h2slot::kAddrMask)) == 0;
}

// Puts an item into a slot array that has room; every slot of its hash lies
// between its home and the first free slot, so they are all seen here.
void indexPut(uint64_t* slots, unsigned bits, H2Item* it, unsigned tag) {
  unsigned mask = (1u << bits) - 1, i = homeOf(tag, bits);
  uint64_t shared = 0;
  for (; slots[i]; i = (i + 1) & mask)
    if (slotTag(slots[i]) == tag && slotItem(slots[i])->hash == it->hash) {
      slots[i] |= 1;
      shared = 1;
    }
  slots[i] = reinterpret_cast<uintptr_t>(it) | shared | (uint64_t(tag) << 48);
}

void indexFree(H2Sub& s) {
  free(s.index);
  s.index = nullptr;
  s.indexBits = 0;
}

// Rebuilds the index with 2^bits slots (the shared marks anew).
void indexResize(H2Sub& s, unsigned bits) {
  uint64_t* slots = static_cast<uint64_t*>(calloc(size_t(1) << bits, sizeof(uint64_t)));
  if (!slots) abortWithCause("Hash2: out of memory");
  if (s.index) {
    for (unsigned i = 0, n = 1u << s.indexBits; i < n; i++)
      if (s.index[i]) indexPut(slots, bits, slotItem(s.index[i]), slotTag(s.index[i]));
    free(s.index);
  }
  s.index = slots;
  s.indexBits = uint16_t(bits);
}

// After s.count has grown by one for it: at most 3/4 of the slots are used.
void indexAdd(H2Sub& s, H2Item* it) {
  if (s.indexOff) return;
  if (!fitsSlot(it) || (s.indexBits == kMaxIndexBits && uint64_t(s.count) * 4 > (uint64_t(3) << kMaxIndexBits))) {
    indexFree(s);
    s.indexOff = 1;
    return;
  }
  if (!s.index) indexResize(s, kMinIndexBits);
  else if (uint64_t(s.count) * 4 > (uint64_t(3) << s.indexBits)) indexResize(s, s.indexBits + 1u);
  indexPut(s.index, s.indexBits, it, tagOf(it->hash));
}

// After s.count has dropped by one for it: the following slots of the
// cluster move back so that no probe meets a gap before its item; the index
// is freed when empty and halved when less than 1/16 is used.
void indexDrop(H2Sub& s, const H2Item* it) {
  if (s.count == 0) {
    indexFree(s);
    s.indexOff = 0;
    return;
  }
  if (!s.index) return;
  unsigned bits = s.indexBits, mask = (1u << bits) - 1, i = homeOf(tagOf(it->hash), bits);
  uint64_t* slots = s.index;
  while (slotItem(slots[i]) != it) {
    if (!slots[i]) return;
    i = (i + 1) & mask;
  }
  for (unsigned j = i;;) {
    j = (j + 1) & mask;
    if (!slots[j]) break;
    unsigned k = homeOf(slotTag(slots[j]), bits);
    // Slot j stays when its home lies cyclically in (i, j].
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    i = j;
  }
  slots[i] = 0;
  if (bits > kMinIndexBits && uint64_t(s.count) * 16 < (uint64_t(1) << bits)) indexResize(s, bits - 1);
}

// --- the chains ---------------------------------------------------------------

bool growAllowed(const H2Sub& s) {
  return s.walking == 0 && s.buckets && s.count > (2u << s.shift) && s.shift < kMaxShift;
}

void afterInsert(H2Sub& s) {
  while (growAllowed(s)) grow(s);
}

void afterRemove(H2Sub& s) {
  if (s.walking != 0 || !s.buckets) return;
  if (s.count == 0 && s.shift > 0) {
    free(s.buckets);
    s.buckets = nullptr;
    return;
  }
  while (s.shift > 0 && 2 * s.count + 10 < (1u << s.shift)) shrinkOnce(s);
}

void resizeHeldBack(H2Sub& s) {
  if (growAllowed(s))
    afterInsert(s);
  else
    afterRemove(s);
}

// Whether item is still linked in this chain (compared by address only, so a
// copied pointer to an item freed meanwhile is never followed).
bool linked(H2Item* const* head, const H2Item* item) {
  for (const H2Item* it = *head; it; it = it->next)
    if (it == item) return true;
  return false;
}

}  // namespace

namespace {

// The first item of the chain with this hash that eq takes.
const H2Item* chainFind(const H2Sub& s, unsigned hash, const void* key, H2Eq eq) {
  if (!s.buckets) return nullptr;
  for (const H2Item* it = s.buckets[bucketOf(hash, s.shift)]; it; it = it->next)
    if (it->hash == hash && eq(it, key)) return it;
  return nullptr;
}

}  // namespace

const H2Item* h2findChain(const Hash2* t, unsigned hash, const void* key, H2Eq eq) {
  return chainFind(t->sub[hash >> 24], hash, key, eq);
}

H2Item* h2get(Hash2* t, unsigned hash, const void* key, H2Eq eq, H2Create create) {
  if (const H2Item* found = h2find(t, hash, key, eq)) return const_cast<H2Item*>(found);
  H2Item* it = create(hash, key);
  if (!it) return nullptr;
  H2Sub& s = subOf(t, hash);
  if (!s.buckets) s.buckets = newBuckets(1u << s.shift);
  H2Item** head = &s.buckets[bucketOf(hash, s.shift)];
  it->hash = hash;
  it->next = *head;
  *head = it;
  s.count++;
  indexAdd(s, it);
  afterInsert(s);
  return it;
}

void h2remove(Hash2* t, const H2Item* item, function_ref<void(const H2Item*)> fn) {
  H2Sub& s = subOf(t, item->hash);
  if (!s.buckets) return;
  for (H2Item** p = &s.buckets[bucketOf(item->hash, s.shift)]; *p; p = &(*p)->next) {
    if (*p != item) continue;
    *p = item->next;
    s.count--;
    indexDrop(s, item);
    afterRemove(s);
    if (fn) fn(item);
    return;
  }
}

LoopCtrl h2walkHash(Hash2* t, unsigned hash, function_ref<LoopCtrl(H2Item*)> fn) {
  H2Sub& s = subOf(t, hash);
  if (!s.buckets) return LOOP_CONTINUE;
  vector<H2Item*> found;
  for (H2Item* it = s.buckets[bucketOf(hash, s.shift)]; it; it = it->next)
    if (it->hash == hash) found.push_back(it);
  LoopCtrl r = LOOP_CONTINUE;
  for (unsigned i = 0; i < found.size(); i++) {
    // The callback may have removed later items (or resized the sub-table).
    if (!s.buckets || !linked(&s.buckets[bucketOf(hash, s.shift)], found[i])) continue;
    r = fn(found[i]);
    if (r != LOOP_CONTINUE) break;
  }
  return r;
}

LoopCtrl h2walkFrom(Hash2* t, function_ref<LoopCtrl(H2Item*)> fn, unsigned hash,
                    const H2Item* from) {
  vector<H2Item*> chain;
  for (unsigned si = hash >> 24; si < 256; si++) {
    H2Sub& s = t->sub[si];
    if (!s.buckets) continue;
    s.walking++;
    bool first = si == (hash >> 24);
    LoopCtrl r = LOOP_CONTINUE;
    for (unsigned b = first ? bucketOf(hash, s.shift) : 0; b < (1u << s.shift); b++) {
      chain.clear();
      bool firstBucket = first && b == bucketOf(hash, s.shift);
      bool seenFrom = !from;
      for (H2Item* it = s.buckets[b]; it; it = it->next) {
        if (firstBucket) {
          if (it->hash < hash) continue;
          if (it->hash == hash && !seenFrom) {
            if (it != from) continue;
            seenFrom = true;
          }
        }
        chain.push_back(it);
      }
      for (unsigned i = 0; i < chain.size() && r == LOOP_CONTINUE; i++)
        if (linked(&s.buckets[b], chain[i])) r = fn(chain[i]);
      if (r != LOOP_CONTINUE) break;
    }
    if (--s.walking == 0) resizeHeldBack(s);
    if (r != LOOP_CONTINUE) return r;
  }
  return LOOP_CONTINUE;
}

void h2walkAll(Hash2* t, function_ref<void(H2Item*)> fn) {
  h2walkFrom(t, [&](H2Item* it) {
    fn(it);
    return LOOP_CONTINUE;
  }, 0, nullptr);
}

void h2removeAll(Hash2* t, function_ref<bool(H2Item*)> pred, function_ref<void(const H2Item*)> fn) {
  h2walkAll(t, [&](H2Item* it) {
    if (!pred || pred(it)) h2remove(t, it, fn);
  });
}

void h2clear(Hash2* t) {
  for (H2Sub& s : t->sub) {
    free(s.buckets);
    free(s.index);
  }
  memset(t, 0, sizeof *t);
}

namespace {

struct FuzzItem {
  H2Item h;
};

}  // namespace

void fuzzHash2(char* data, unsigned len) {
  Hash2 t;
  memset(&t, 0, sizeof t);
  auto eq = [](const H2Item* it, const void*) { return true; };
  for (unsigned i = 0; i + 4 <= len; i += 4) {
    uint32_t v;
    memcpy(&v, data + i, 4);
    if (const H2Item* it = h2find(&t, v, nullptr, eq)) {
      h2remove(&t, it, [](const H2Item* gone) { free(const_cast<H2Item*>(gone)); });
      continue;
    }
    h2get(&t, v, nullptr, eq, [](unsigned, const void*) -> H2Item* {
      FuzzItem* f = static_cast<FuzzItem*>(malloc(sizeof(FuzzItem)));
      return f ? &f->h : nullptr;
    });
  }
  unsigned counted = 0;
  h2walkAll(&t, [&](H2Item* it) {
    counted++;
    // Each value is in the table once: a find must give that item.
    if (h2find(&t, it->hash, nullptr, eq) != it) abortWithCause("fuzzHash2: find misses a walked item");
  });
  unsigned total = 0;
  for (const H2Sub& s : t.sub) total += s.count;
  if (counted != total) abortWithCause("fuzzHash2: walk and count differ");
  h2removeAll(&t, nullptr, [](const H2Item* gone) { free(const_cast<H2Item*>(gone)); });
  h2clear(&t);
}
