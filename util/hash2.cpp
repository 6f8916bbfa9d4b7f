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

const H2Item* h2find(const Hash2* t, unsigned hash, const void* key, H2Eq eq) {
  const H2Sub& s = t->sub[hash >> 24];
  if (!s.buckets) return nullptr;
  for (const H2Item* it = s.buckets[bucketOf(hash, s.shift)]; it; it = it->next)
    if (it->hash == hash && eq(it, key)) return it;
  return nullptr;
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
  for (H2Sub& s : t->sub) free(s.buckets);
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
  h2walkAll(&t, [&](H2Item*) { counted++; });
  unsigned total = 0;
  for (const H2Sub& s : t.sub) total += s.count;
  if (counted != total) abortWithCause("fuzzHash2: walk and count differ");
  h2removeAll(&t, nullptr, [](const H2Item* gone) { free(const_cast<H2Item*>(gone)); });
  h2clear(&t);
}
