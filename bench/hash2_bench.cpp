// Hash2 against std::unordered_map (and absl::flat_hash_map when built with
// Abseil) with the same hash of the same keys:
// insert, find hit, find miss and erase of N keys (1 M and 10 M), one core,
// side by side in each round, the median of the rounds printed with the
// lowest and highest ratio of a round. Run by hand,
// pinned to one core: taskset -c 2 build/bin/bench_hash2 [rounds]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#if OMB_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

#include "util/hash.h"
#include "util/hash2.h"

namespace {

// h has to stay the first member, because eq and the hit loop cast the H2Item pointer they are
// given straight back to an Item.
struct Item {
  H2Item h;
  uint32_t key;
  uint32_t value;
};

// Makes the same hashFixed call, with the same second argument, as the Hash2 loops, so the engines
// differ in table work and not in hashing.
struct SameHash {
  size_t operator()(uint32_t k) const { return hashFixed<4>(&k, 0); }
};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds per operation kind for one engine in one round.
struct Times {
  // Indexed insert, find hit, find miss, erase; names in run() follows the same order.
  double t[4];
};

// Takes its own copy to sort. With an even count it picks the upper middle, e.g. index 2 of 4
// values; an empty vector would be read out of bounds.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void round(unsigned n, Times* h2out, Times* umout, Times* about) {
  std::vector<uint32_t> keys(n), misses(n);
  uint32_t x = 0x12345678;
  for (unsigned i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    // Setting the low bit can fold two values of x into one key, so keys may repeat.
    keys[i] = x | 1;   // odd keys are present
    misses[i] = x & ~1u;  // even keys are absent
  }
  // Sized once up front, so the addresses handed to the table stay valid, and no item is allocated
  // inside the timed insert loop, whereas unordered_map allocates its nodes there.
  std::vector<Item> items(n);
  Hash2 t;
  memset(&t, 0, sizeof t);
  auto eq = [](const H2Item* it, const void* k) {
    return reinterpret_cast<const Item*>(it)->key == *static_cast<const uint32_t*>(k);
  };
  double h2[4], um[4];
  // Collects a result from every lookup so that the compiler can't drop the loops as unused work.
  uint64_t sink = 0;

  auto t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) {
    Item* slot = &items[i];
    h2get(&t, hashFixed<4>(&keys[i], 0), &keys[i], eq, [&](unsigned, const void* k) -> H2Item* {
      slot->key = *static_cast<const uint32_t*>(k);
      slot->value = i;
      return &slot->h;
    });
  }
  h2[0] = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++)
    sink += reinterpret_cast<const Item*>(h2find(&t, hashFixed<4>(&keys[i], 0), &keys[i], eq))->value;
  h2[1] = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) sink += h2find(&t, hashFixed<4>(&misses[i], 0), &misses[i], eq) != nullptr;
  h2[2] = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) {
    const H2Item* it = h2find(&t, hashFixed<4>(&keys[i], 0), &keys[i], eq);
    // A repeated key was already removed at its first occurrence, so the second find returns null.
    if (it) h2remove(&t, it);
  }
  h2[3] = seconds(t0);
  h2clear(&t);

  // Nothing is reserved, so the cost of growing and rehashing counts towards the insert time.
  std::unordered_map<uint32_t, uint32_t, SameHash> m;
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) m.emplace(keys[i], i);
  um[0] = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) sink += m.find(keys[i])->second;
  um[1] = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) sink += m.find(misses[i]) != m.end();
  um[2] = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < n; i++) m.erase(keys[i]);
  um[3] = seconds(t0);

  // Stays zero when built without Abseil, which run() takes as the sign to leave out that column.
  double ab[4] = {0, 0, 0, 0};
#if OMB_HAVE_ABSL
  {
    absl::flat_hash_map<uint32_t, uint32_t, SameHash> a;
    t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < n; i++) a.emplace(keys[i], i);
    ab[0] = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < n; i++) sink += a.find(keys[i])->second;
    ab[1] = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < n; i++) sink += a.find(misses[i]) != a.end();
    ab[2] = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < n; i++) a.erase(keys[i]);
    ab[3] = seconds(t0);
  }
#endif

  for (int k = 0; k < 4; k++) {
    h2out->t[k] = h2[k];
    umout->t[k] = um[k];
    about->t[k] = ab[k];
  }
  // Reading sink here is what keeps it, and the lookups feeding it, alive.
  if (sink == 42) printf("\n");
}

void run(unsigned n, int rounds) {
  std::vector<Times> h2(rounds), um(rounds), ab(rounds);
  for (int r = 0; r < rounds; r++) round(n, &h2[r], &um[r], &ab[r]);
  const char* names[4] = {"insert", "find hit", "find miss", "erase"};
  for (int k = 0; k < 4; k++) {
    std::vector<double> a, b, c, rb, rc;
    for (int r = 0; r < rounds; r++) {
      a.push_back(h2[r].t[k]);
      b.push_back(um[r].t[k]);
      c.push_back(ab[r].t[k]);
      // The same round's ratios, for the spread.
      rb.push_back(um[r].t[k] / h2[r].t[k]);
      rc.push_back(ab[r].t[k] / h2[r].t[k]);
    }
    // Sorted only so that front() and back() give the lowest and highest ratio.
    std::sort(rb.begin(), rb.end());
    std::sort(rc.begin(), rc.end());
    // The printed ratio divides two medians, which may come from different rounds. For 1000000
    // keys, 0.05 s against 0.10 s prints 20.0 and 10.0 Mops/s and ratio 2.00, so above 1 means
    // Hash2 was faster.
    double mh = median(a), mu = median(b), ma = median(c);
    printf("%9u keys %-10s Hash2 %7.1f Mops/s  unordered_map %7.1f Mops/s  ratio %.2f (%.2f-%.2f)", n, names[k],
           n / mh / 1e6, n / mu / 1e6, mu / mh, rb.front(), rb.back());
    if (ma > 0) printf("  flat_hash_map %7.1f Mops/s  ratio %.2f (%.2f-%.2f)", n / ma / 1e6, ma / mh, rc.front(), rc.back());
    printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  // atoi gives 0 for text that is no number; at least one round is needed because median() and
  // front() read an element.
  if (rounds < 1) rounds = 1;
  printf("median of %d rounds\n", rounds);
  run(1000000, rounds);
  run(10000000, rounds);
  return 0;
}
