// Hash2 against std::unordered_multimap: random adds, removes and walks that
// change the table while they run; and the resizing rules of a sub-table.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/hash2.h"

namespace {

struct Item {
  H2Item h;
  unsigned key;
};

unsigned keyOf(const H2Item* it) { return reinterpret_cast<const Item*>(it)->key; }

struct Table {
  Hash2 t;
  Table() { memset(&t, 0, sizeof t); }
  ~Table() {
    h2removeAll(&t, nullptr, [](const H2Item* it) { delete reinterpret_cast<const Item*>(it); });
    h2clear(&t);
  }
  // Finds or adds the item (hash, key).
  Item* get(unsigned hash, unsigned key, bool* added = nullptr) {
    auto eq = [](const H2Item* it, const void* k) { return keyOf(it) == *static_cast<const unsigned*>(k); };
    bool made = false;
    H2Item* it = h2get(&t, hash, &key, eq, [&](unsigned, const void* k) -> H2Item* {
      made = true;
      return &(new Item{{nullptr, 0}, *static_cast<const unsigned*>(k)})->h;
    });
    if (added) *added = made;
    return reinterpret_cast<Item*>(it);
  }
  const Item* find(unsigned hash, unsigned key) const {
    auto eq = [](const H2Item* it, const void* k) { return keyOf(it) == *static_cast<const unsigned*>(k); };
    return reinterpret_cast<const Item*>(h2find(&t, hash, &key, eq));
  }
  void remove(const Item* it) {
    h2remove(&t, &it->h, [](const H2Item* gone) { delete reinterpret_cast<const Item*>(gone); });
  }
  const H2Sub& sub(unsigned i) const { return t.sub[i]; }
};

// Few hash values in a few sub-tables, so chains hold equal hashes with
// different keys.
unsigned randomHash(std::mt19937& rng) {
  unsigned sub = rng() % 3;
  return (sub << 24) | (rng() % 4096);
}

typedef std::unordered_multimap<unsigned, unsigned> Model;  // hash -> key

void expectSame(Table& t, const Model& m) {
  std::multiset<std::pair<unsigned, unsigned>> walked, want(m.begin(), m.end());
  unsigned last = 0;
  h2walk(&t.t, [&](H2Item* it) {
    walked.insert({it->hash, keyOf(it)});
    EXPECT_GE(it->hash >> 24, last >> 24);
    last = it->hash;
    return LOOP_CONTINUE;
  });
  EXPECT_EQ(walked, want);
  unsigned total = 0;
  for (unsigned i = 0; i < 256; i++) total += t.sub(i).count;
  EXPECT_EQ(total, m.size());
}

bool modelHas(const Model& m, unsigned h, unsigned k) {
  auto r = m.equal_range(h);
  for (auto i = r.first; i != r.second; ++i)
    if (i->second == k) return true;
  return false;
}

void modelErase(Model& m, unsigned h, unsigned k) {
  auto r = m.equal_range(h);
  for (auto i = r.first; i != r.second; ++i)
    if (i->second == k) {
      m.erase(i);
      return;
    }
}

TEST(Hash2, RandomAgainstMultimap) {
  std::mt19937 rng(7);
  Table t;
  Model m;
  for (int step = 0; step < 60000; step++) {
    unsigned h = randomHash(rng), k = rng() % 8;
    int op = rng() % 10;
    if (op < 5) {
      bool added;
      Item* it = t.get(h, k, &added);
      ASSERT_EQ(added, !modelHas(m, h, k));
      ASSERT_EQ(it->key, k);
      ASSERT_EQ(it->h.hash, h);
      if (added) m.insert({h, k});
    } else if (op < 9) {
      const Item* it = t.find(h, k);
      ASSERT_EQ(it != nullptr, modelHas(m, h, k));
      if (it) {
        t.remove(it);
        modelErase(m, h, k);
      }
    } else {
      // h2walkHash sees every item of the hash; its callback may remove them.
      std::multiset<unsigned> seen, want;
      auto r = m.equal_range(h);
      for (auto i = r.first; i != r.second; ++i) want.insert(i->second);
      h2walkHash(&t.t, h, [&](H2Item* it) {
        seen.insert(keyOf(it));
        if (keyOf(it) % 2) {
          modelErase(m, it->hash, keyOf(it));
          t.remove(reinterpret_cast<Item*>(it));
        }
        return LOOP_CONTINUE;
      });
      ASSERT_EQ(seen, want);
    }
    if (step % 5000 == 0) expectSame(t, m);
  }
  expectSame(t, m);
}

// Walks whose callback adds and removes items: every item present for the
// whole walk is visited once, removed items never after their removal, and
// nothing twice.
TEST(Hash2, WalkWhileChanging) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; round++) {
    Table t;
    Model m;
    for (int i = 0; i < 3000; i++) {
      unsigned h = randomHash(rng), k = rng() % 8;
      bool added;
      t.get(h, k, &added);
      if (added) m.insert({h, k});
    }
    std::set<std::pair<unsigned, unsigned>> before(m.begin(), m.end()), removed, visited;
    h2walk(&t.t, [&](H2Item* it) {
      std::pair<unsigned, unsigned> id{it->hash, keyOf(it)};
      EXPECT_FALSE(removed.count(id)) << "visited after removal";
      EXPECT_TRUE(visited.insert(id).second) << "visited twice";
      for (int j = 0; j < 2; j++) {
        unsigned h = randomHash(rng), k = rng() % 8;
        if (rng() % 2) {
          const Item* other = t.find(h, k);
          if (other && &other->h != it) {
            removed.insert({h, k});
            before.erase({h, k});
            modelErase(m, h, k);
            t.remove(other);
          }
        } else {
          bool added;
          t.get(h, k, &added);
          if (added) {
            m.insert({h, k});
            // A new item: it may or may not be visited, once.
            removed.erase({h, k});
            before.erase({h, k});
            visited.erase({h, k});
          }
        }
      }
      if (rng() % 3 == 0) {
        removed.insert(id);
        modelErase(m, id.first, id.second);
        t.remove(reinterpret_cast<Item*>(it));
      }
      return LOOP_CONTINUE;
    });
    for (auto& id : before) EXPECT_TRUE(visited.count(id)) << id.first << "/" << id.second;
    expectSame(t, m);
  }
}

TEST(Hash2, WalkFromAndStop) {
  Table t;
  std::vector<unsigned> hashes = {0x01000005, 0x01000005, 0x01000009, 0x02000000, 0x05000001};
  std::vector<Item*> items;
  for (unsigned i = 0; i < hashes.size(); i++) items.push_back(t.get(hashes[i], i));
  std::vector<unsigned> seen;
  auto collect = [&](H2Item* it) {
    seen.push_back(keyOf(it));
    return LOOP_CONTINUE;
  };
  h2walkFrom(&t.t, collect, 0x01000006);
  EXPECT_EQ(seen, (std::vector<unsigned>{2, 3, 4}));
  // From an item: the items of that hash from it onward in chain order.
  std::vector<unsigned> chain;
  h2walkHash(&t.t, 0x01000005, [&](H2Item* it) {
    chain.push_back(keyOf(it));
    return LOOP_CONTINUE;
  });
  ASSERT_EQ(chain.size(), 2u);
  seen.clear();
  h2walkFrom(&t.t, collect, 0x01000005, &items[chain[1]]->h);
  EXPECT_EQ(seen, (std::vector<unsigned>{chain[1], 2, 3, 4}));
  seen.clear();
  h2walkFrom(&t.t, collect, 0x01000005, &items[chain[0]]->h);
  EXPECT_EQ(seen, (std::vector<unsigned>{chain[0], chain[1], 2, 3, 4}));
  seen.clear();
  EXPECT_EQ(h2walk(&t.t, [&](H2Item* it) {
    seen.push_back(keyOf(it));
    return seen.size() == 2 ? LOOP_STOP : LOOP_CONTINUE;
  }), LOOP_STOP);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(h2walkHash(&t.t, 0x01000005, [](H2Item*) { return LOOP_STOP; }), LOOP_STOP);
  EXPECT_EQ(h2walkHash(&t.t, 0x07000000, [](H2Item*) { return LOOP_STOP; }), LOOP_CONTINUE);
}

TEST(Hash2, SubTableResizing) {
  Table t;
  std::vector<Item*> items;
  // Sub-table 9, all in one bucket: hash bits below the top 8 are 0.
  for (unsigned i = 0; i < 5; i++) {
    items.push_back(t.get(0x09000000, i));
    unsigned want = i < 2 ? 0 : i < 4 ? 1 : 2;  // 3 > 2 grows to 2 buckets, 5 > 4 to 4
    EXPECT_EQ(t.sub(9).shift, want) << i;
  }
  for (Item* it : items) t.remove(it);
  EXPECT_EQ(t.sub(9).count, 0u);
  EXPECT_EQ(t.sub(9).buckets, nullptr);

  // A walk that removes every item leaves every sub-table resized.
  std::mt19937 rng(3);
  for (unsigned i = 0; i < 20000; i++) t.get(rng(), i);
  h2walkAll(&t.t, [&](H2Item* it) { t.remove(reinterpret_cast<Item*>(it)); });
  for (unsigned i = 0; i < 256; i++) {
    EXPECT_EQ(t.sub(i).count, 0u) << i;
    EXPECT_EQ(t.sub(i).buckets, nullptr) << i;
    EXPECT_EQ(t.sub(i).walking, 0) << i;
  }
}

// Many items of distinct hashes in one sub-table, added and removed at
// random, so the finds go through the index as it grows, shrinks, moves
// slots back after removals, meets hashes of equal index bits, and is
// given up for more items than its largest size holds (the chains answer
// then) and taken up again once the sub-table is empty.
TEST(Hash2, FindsAgainstAMapThroughGrowthAndShrinking) {
  std::mt19937 rng(23);
  Table t;
  std::unordered_map<unsigned, Item*> present;  // hash -> item
  std::vector<unsigned> hashes;
  auto check = [&](const char* when) {
    for (unsigned h : hashes) {
      ASSERT_EQ(t.find(h, h ^ 0x5a5a), present[h]) << when << " " << std::hex << h;
      ASSERT_EQ(t.find(h, h ^ 0x1234), nullptr) << when << " wrong key " << std::hex << h;
    }
    for (int i = 0; i < 200; i++) {
      unsigned h = (5u << 24) | (rng() & 0xFFFFFF);
      if (present.count(h)) continue;
      ASSERT_EQ(t.find(h, h ^ 0x5a5a), nullptr) << when << " absent " << std::hex << h;
    }
  };
  auto add = [&]() {
    unsigned h = (5u << 24) | (rng() & 0xFFFFFF);
    if (present.count(h)) return;
    bool added;
    Item* it = t.get(h, h ^ 0x5a5a, &added);
    ASSERT_TRUE(added);
    present[h] = it;
    hashes.push_back(h);
  };
  auto removeOne = [&]() {
    unsigned k = rng() % hashes.size();
    unsigned h = hashes[k];
    hashes[k] = hashes.back();
    hashes.pop_back();
    t.remove(present[h]);
    present.erase(h);
  };
  // Up past what the index takes, with removals in between.
  while (hashes.size() < 60000) {
    if (rng() % 4 == 0 && !hashes.empty()) removeOne();
    else add();
    if ((hashes.size() & 4095) == 0) check("growing");
  }
  check("full");
  // Down to a few, then empty, then again.
  while (hashes.size() > 5) {
    if (rng() % 5 == 0) add();
    else removeOne();
    if ((hashes.size() & 4095) == 0) check("shrinking");
  }
  check("few");
  while (!hashes.empty()) removeOne();
  EXPECT_EQ(t.sub(5).count, 0u);
  for (int i = 0; i < 3000; i++) add();
  check("again");
}

// Items sharing a hash: a find gives the first of them in chain order that
// eq takes, as h2walkHash meets them, however many remain.
TEST(Hash2, FindsAmongItemsOfOneHash) {
  Table t;
  const unsigned h = 0x42001234;
  std::vector<Item*> items;
  for (unsigned k = 0; k < 4; k++) items.push_back(t.get(h, k));
  Item* alone = t.get(0x42001235, 9);
  auto any = [](const H2Item*, const void*) { return true; };
  auto firstInChain = [&]() {
    const H2Item* first = nullptr;
    h2walkHash(&t.t, h, [&](H2Item* it) {
      first = it;
      return LOOP_STOP;
    });
    return first;
  };
  for (unsigned k = 0; k < 4; k++) EXPECT_EQ(t.find(h, k), items[k]) << k;
  EXPECT_EQ(t.find(h, 7), nullptr);
  while (!items.empty()) {
    EXPECT_EQ(h2find(&t.t, h, nullptr, any), firstInChain());
    t.remove(items.front());
    items.erase(items.begin());
    for (Item* it : items) EXPECT_EQ(t.find(h, it->key), it);
  }
  EXPECT_EQ(h2find(&t.t, h, nullptr, any), nullptr);
  EXPECT_EQ(t.find(0x42001235, 9), alone);
  EXPECT_EQ(t.find(0x42001235, 8), nullptr);
}

TEST(Hash2, FuzzEntryToggles) {
  unsigned vals[] = {1, 2, 1, 0x7f000000, 2, 3, 3, 3};
  fuzzHash2(reinterpret_cast<char*>(vals), sizeof vals);
  std::mt19937 rng(5);
  std::vector<unsigned> many(20000);
  for (auto& v : many) v = rng() % 5000;
  fuzzHash2(reinterpret_cast<char*>(many.data()), many.size() * 4 + 3);
}

}  // namespace

namespace {

// Several sub-tables with indexes of the largest sizes, growing and
// shrinking in turn (one emptied and filled again while others grow): every
// item is found in its own sub-table and no absent one anywhere.
TEST(Hash2, LargeIndexesOfManySubTables) {
  std::mt19937 rng(71);
  Table t;
  std::unordered_map<unsigned, Item*> present;
  std::vector<unsigned> hashes;
  auto hashIn = [&](unsigned sub) { return (sub << 24) | (rng() & 0xFFFFFF); };
  auto add = [&](unsigned sub) {
    unsigned h = hashIn(sub);
    if (present.count(h)) return;
    bool added;
    present[h] = t.get(h, h ^ 0x77, &added);
    ASSERT_TRUE(added);
    hashes.push_back(h);
  };
  auto removeFrom = [&](unsigned sub) {
    for (unsigned k = 0; k < hashes.size(); k++) {
      if ((hashes[k] >> 24) != sub) continue;
      unsigned h = hashes[k];
      hashes[k] = hashes.back();
      hashes.pop_back();
      t.remove(present[h]);
      present.erase(h);
      return;
    }
  };
  auto check = [&](const char* when) {
    for (unsigned h : hashes) {
      ASSERT_EQ(t.find(h, h ^ 0x77), present[h]) << when << " " << std::hex << h;
      ASSERT_EQ(t.find(h, h), nullptr) << when << " wrong key " << std::hex << h;
    }
    for (int i = 0; i < 500; i++) {
      unsigned h = hashIn(rng() % 6);
      if (present.count(h)) continue;
      ASSERT_EQ(t.find(h, h ^ 0x77), nullptr) << when << " absent " << std::hex << h;
    }
  };
  // Six sub-tables added to in turn: three up to 2^16 slots, three to 2^15.
  for (unsigned i = 0; i < 6 * 30000; i++) {
    unsigned sub = i % 6;
    if (sub >= 3 && (i / 6) % 2) continue;
    add(sub);
  }
  EXPECT_EQ(t.sub(0).indexBits, 16u);
  EXPECT_EQ(t.sub(3).indexBits, 15u);
  check("grown");
  // Sub-tables 0 and 1 shrink while 4 and 5 grow, then 0 and 1 empty.
  for (unsigned i = 0; i < 25000; i++) {
    removeFrom(i % 2);
    add(4 + i % 2);
  }
  check("moved");
  while (t.sub(0).count) removeFrom(0);
  while (t.sub(1).count) removeFrom(1);
  EXPECT_EQ(t.sub(0).index, nullptr);
  check("emptied");
  for (unsigned i = 0; i < 20000; i++) add(i % 2);
  check("again");
}

}  // namespace
