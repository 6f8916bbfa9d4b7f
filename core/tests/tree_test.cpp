// tree_base and the typed map and set: shape, ordering of equal keys, bounds,
// hinted inserts, copy/assign/swap, and thousands of random operations checked
// against std::multimap / std::map with a red-black invariant check.
#include "core/tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/tests/rb_check.h"

namespace {

// Elements of the raw test tree: key and a sequence number.
struct Item {
  // Has to stay the first member: lessInt reads an int at the address of an Item, and lookups pass
  // a plain int the same way.
  int key;
  // The comparator never looks at this, so it tells equal keys apart in the checks.
  int seq;
};
typedef tree_node_layout<Item> L;

// Calls to lessInt, summed over all trees; a test that measures cost sets it to zero first.
int comparisons;
int makes;

// Compares keys only, so Items that differ just in seq count as equal.
bool lessInt(void*, void* a, void* b) {
  ++comparisons;
  return *static_cast<int*>(a) < *static_cast<int*>(b);
}
// Copies the Item into a fresh node, which lets callers pass the address of a local that dies
// right after the insert.
tree_node_base* makeItem(void* v) {
  ++makes;
  tree_node_base* n = L::alloc();
  *L::elem(n) = *static_cast<Item*>(v);
  return n;
}
// Copies the base part too, so the clone starts with the source's parent word and links, not with
// empty ones.
tree_node_base* cloneItem(tree_node_base* src) {
  tree_node_base* n = L::alloc();
  *n = *src;
  *L::elem(n) = *L::elem(src);
  return n;
}
void destroyItem(tree_node_base* n) { free(n); }

// A tree_base over Items with an int key. The comparator and the node functions come from this
// file; the base supplies the linking and the searching.
struct ItemTree : tree_base {
  ItemTree() : tree_base(&lessInt, unsigned(L::kOffset), nullptr) {}
  // Frees whatever nodes a test leaves behind, so a test must not free a linked node itself.
  ~ItemTree() { clear(&destroyItem); }
  tree_node_base* add(int key, int seq = 0) {
    Item it{key, seq};
    return insert_equal(&it, &makeItem);
  }
  // Walks in order from the leftmost node until the header, which stands for the end position.
  std::vector<std::pair<int, int>> items() const {
    std::vector<std::pair<int, int>> out;
    for (tree_iterator_base it(leftmost()); it.node != header(); it.incr())
      out.push_back({L::elem(it.node)->key, L::elem(it.node)->seq});
    return out;
  }
  // Steps back from the header, so the first decr must reach the rightmost node. It counts size()
  // steps instead of looking for a stop position, and inserts at the front so the result compares
  // directly with items().
  std::vector<std::pair<int, int>> itemsBackwards() const {
    std::vector<std::pair<int, int>> out;
    tree_iterator_base it(header());
    for (unsigned i = 0; i < size(); ++i) {
      it.decr();
      out.insert(out.begin(), {L::elem(it.node)->key, L::elem(it.node)->seq});
    }
    return out;
  }
};

int keyOf(tree_node_base* n) { return L::elem(n)->key; }

// The third key makes a red node under a red node, since 1 is the black root and 2 its red right
// child. One rotation then lifts 2 to the root.
TEST(Tree, ThreeAscendingKeysGiveABlackRootWithRedChildren) {
  ItemTree t;
  for (int k : {1, 2, 3}) {
    Item it{k, 0};
    EXPECT_TRUE(t.insert_unique(&it, &makeItem).second);
  }
  tree_node_base* root = t.root();
  EXPECT_EQ(keyOf(root), 2);
  EXPECT_FALSE(root->is_red());
  EXPECT_EQ(root->parent(), t.header());
  EXPECT_EQ(keyOf(root->left), 1);
  EXPECT_TRUE(root->left->is_red());
  EXPECT_EQ(keyOf(root->right), 3);
  EXPECT_TRUE(root->right->is_red());
  EXPECT_EQ(keyOf(t.leftmost()), 1);
  EXPECT_EQ(keyOf(t.rightmost()), 3);
  // The second argument is the number of nodes the tree must hold.
  EXPECT_TRUE(rb_check::valid(t.header(), 3));
}

TEST(Tree, InsertUniqueOfAnExistingKeyNeverMakesANode) {
  ItemTree t;
  Item a{5, 1};
  tree_node_base* n = t.insert_unique(&a, &makeItem).first;
  // Zeroed after the first insert, so the count below covers only the refused one.
  makes = 0;
  Item b{5, 2};
  pair<tree_node_base*, bool> r = t.insert_unique(&b, &makeItem);
  EXPECT_EQ(r.first, n);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(makes, 0);
  EXPECT_EQ(t.size(), 1u);
}

TEST(Tree, EqualKeysKeepInsertionOrder) {
  ItemTree t;
  // Keys go in as 5, 1, 3, 3, 3, 9, so the three equal nodes are added between existing neighbours
  // and not at an end.
  t.add(5, 0);
  t.add(1, 0);
  for (int s = 1; s <= 3; ++s) t.add(3, s);
  t.add(9, 0);
  int k = 3;
  EXPECT_EQ(t.count(&k), 3u);
  // With equal keys both find and lower_bound have to give the earliest inserted node, seq 1.
  EXPECT_EQ(L::elem(t.find(&k))->seq, 1);
  EXPECT_EQ(L::elem(t.lower_bound(&k))->seq, 1);
  EXPECT_EQ(keyOf(t.upper_bound(&k)), 5);
  EXPECT_EQ(t.erase(&k, &destroyItem), 1u);  // only the first goes
  EXPECT_EQ(t.items(), (std::vector<std::pair<int, int>>{{1, 0}, {3, 2}, {3, 3}, {5, 0}, {9, 0}}));
  // Nothing is greater than the largest key, so the bound is the header.
  int big = 9;
  EXPECT_EQ(t.upper_bound(&big), t.header());
  int none = 4;
  EXPECT_EQ(t.erase(&none, &destroyItem), 0u);
  EXPECT_EQ(t.find(&none), t.header());
}

TEST(Tree, EmptyAndOneNodeIteration) {
  ItemTree t;
  int k = 1;
  EXPECT_EQ(t.find(&k), t.header());
  EXPECT_EQ(t.lower_bound(&k), t.header());
  tree_iterator_base e(t.header());
  e.decr();  // stays on the header of an empty tree
  EXPECT_EQ(e.node, t.header());
  tree_node_base* n = t.add(1);
  // With a single node, stepping back from the header and forward again must return to the header.
  tree_iterator_base it(t.header());
  it.decr();
  EXPECT_EQ(it.node, n);
  it.incr();
  EXPECT_EQ(it.node, t.header());
  t.clear(&destroyItem);
  EXPECT_TRUE(rb_check::valid(t.header(), 0));
  t.clear(&destroyItem);  // nothing on an empty tree
}

TEST(Tree, EraseOfANodeWithTwoChildrenKeepsTheOtherNodes) {
  ItemTree t;
  std::map<int, tree_node_base*> nodes;
  for (int k = 0; k < 31; ++k) nodes[k] = t.add(k);
  // Inserting 0 to 30 in order leaves a root with two children, the case where the in-order
  // successor takes the erased node's place.
  tree_node_base* victim = t.root();
  ASSERT_TRUE(victim->left && victim->right);
  int vk = keyOf(victim);
  // Taken before the erase, so it names the successor node, the one that has to be relinked while
  // staying valid.
  tree_iterator_base next(victim);
  next.incr();
  t.erase(tree_iterator_base(victim), &destroyItem);
  nodes.erase(vk);
  EXPECT_TRUE(rb_check::valid(t.header(), 30));
  for (auto& kv : nodes) {
    int k = kv.first;
    // Compares addresses and not just keys: an erase that copied elements between nodes would keep
    // the keys but break pointers held by callers.
    EXPECT_EQ(t.find(&k), kv.second);
  }
  EXPECT_EQ(keyOf(next.node), vk + 1);
}

TEST(Tree, RangeErase) {
  ItemTree t;
  for (int k = 0; k < 10; ++k) t.add(k);
  int lo = 3, hi = 7;
  // The range is half open: keys 3, 4, 5 and 6 go, 7 stays and is returned, and six of the ten
  // nodes remain.
  tree_iterator_base last = t.erase(tree_iterator_base(t.lower_bound(&lo)), tree_iterator_base(t.lower_bound(&hi)), &destroyItem);
  EXPECT_EQ(keyOf(last.node), 7);
  EXPECT_EQ(t.size(), 6u);
  EXPECT_TRUE(rb_check::valid(t.header(), 6));
  // From leftmost to the header is the whole tree.
  t.erase(tree_iterator_base(t.leftmost()), tree_iterator_base(t.header()), &destroyItem);
  EXPECT_TRUE(rb_check::valid(t.header(), 0));
}

TEST(Tree, CopyAssignAndSwap) {
  ItemTree a, b, empty;
  // As 3 and 50 share no factor, k * 3 % 50 gives each key from 0 to 49 once but out of order; k =
  // 17, for example, gives key 1.
  for (int k = 0; k < 50; ++k) a.add(k * 3 % 50, k);
  b.assign(a, &cloneItem, &destroyItem);
  EXPECT_TRUE(rb_check::valid(b.header(), 50));
  EXPECT_EQ(b.items(), a.items());
  // Equal contents with different roots show that the nodes were cloned and not shared.
  EXPECT_NE(b.root(), a.root());

  b.assign(b, &cloneItem, &destroyItem);  // itself: unchanged
  EXPECT_EQ(b.items(), a.items());

  // Assigning an empty tree has to drop the old nodes and point leftmost back at the header.
  b.assign(empty, &cloneItem, &destroyItem);
  EXPECT_TRUE(rb_check::valid(b.header(), 0));
  EXPECT_EQ(b.leftmost(), b.header());

  b.add(100);
  std::vector<std::pair<int, int>> aItems = a.items();
  tree_node_base* aRoot = a.root();
  a.swap(b);
  EXPECT_EQ(b.root(), aRoot);
  // The nodes change owner without being copied, so each root's parent link must be turned to its
  // new header; otherwise iteration would end at the wrong tree's header.
  EXPECT_EQ(b.root()->parent(), b.header());
  EXPECT_EQ(a.root()->parent(), a.header());
  EXPECT_EQ(b.items(), aItems);
  EXPECT_EQ(a.items(), (std::vector<std::pair<int, int>>{{100, 0}}));
  EXPECT_TRUE(rb_check::valid(a.header(), 1));
  EXPECT_TRUE(rb_check::valid(b.header(), 50));

  // One side has no root here, so there is only one parent link to turn, and the emptied side must
  // look like a new tree.
  a.swap(empty);
  EXPECT_TRUE(rb_check::valid(a.header(), 0));
  EXPECT_TRUE(rb_check::valid(empty.header(), 1));
  a.swap(a);
}

TEST(Tree, HintedInserts) {
  ItemTree t;
  for (int k = 0; k < 100; k += 10) t.add(k);
  // At the header with a greater key: no search, only the hint check and
  // insert_node's side choice.
  comparisons = 0;
  Item big{1000, 0};
  tree_node_base* n = t.insert_unique(tree_iterator_base(t.header()), &big, &makeItem);
  EXPECT_EQ(comparisons, 2);
  EXPECT_EQ(t.rightmost(), n);
  // At the header with a smaller key: falls back and lands in order.
  Item small{15, 0};
  t.insert_unique(tree_iterator_base(t.header()), &small, &makeItem);
  // An existing key through a hint gives the existing node.
  int k = 20;
  Item dup{20, 0};
  EXPECT_EQ(t.insert_unique(tree_iterator_base(t.header()), &dup, &makeItem), t.find(&k));
  // A correct hint (the successor) and a wrong one.
  Item mid{25, 0};
  // 30 is the node right after where 25 belongs, so the hint is exact.
  int thirty = 30;
  t.insert_unique(tree_iterator_base(t.find(&thirty)), &mid, &makeItem);
  // 55 belongs far from the leftmost node, so the hint is of no use and the key must still land
  // between 50 and 60.
  Item wrong{55, 0};
  t.insert_unique(tree_iterator_base(t.leftmost()), &wrong, &makeItem);
  // Here leftmost is the right hint: -5 goes in front of it and becomes the new leftmost.
  Item first{-5, 0};
  t.insert_unique(tree_iterator_base(t.leftmost()), &first, &makeItem);
  std::vector<int> keys;
  for (auto& kv : t.items()) keys.push_back(kv.first);
  // Ten starting keys plus 1000, 15, 25, 55 and -5 make 15; the repeated 20 adds none.
  EXPECT_EQ(keys, (std::vector<int>{-5, 0, 10, 15, 20, 25, 30, 40, 50, 55, 60, 70, 80, 90, 1000}));
  EXPECT_TRUE(rb_check::valid(t.header(), 15));
}

TEST(Tree, SortedInputThroughTheEndHintIsLinear) {
  ItemTree t;
  comparisons = 0;
  for (int k = 0; k < 1000; ++k) {
    Item it{k, 0};
    t.insert_unique(tree_iterator_base(t.header()), &it, &makeItem);
  }
  // Two comparisons a key come to about 2000. A search from the root would need around ten for
  // each key once the tree is large, and so go well past the limit.
  EXPECT_LT(comparisons, 3000);
  EXPECT_TRUE(rb_check::valid(t.header(), 1000));
}

// Random inserts (plain and hinted, unique and equal) and erases by key
// against std::multimap on the keys; erase by key must take the first of the
// equal nodes.
TEST(Tree, RandomOperationsMatchAMultimap) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  ItemTree t;
  std::multimap<int, int> ref;  // key -> seq, kept in the tree's order
  for (int step = 0; step < 6000; ++step) {
    // With 200 keys over 6000 steps, equal keys come up often.
    int key = int(rng() % 200);
    // Out of ten: three plain equal inserts, two hinted ones, two unique inserts, one hinted
    // unique insert and two erases.
    int op = int(rng() % 10);
    Item item{key, step};
    if (op < 3) {
      t.add(key, step);
    } else if (op < 5) {
      tree_iterator_base hint(t.header());
      // Goes back between 0 and size() steps, so the hint can be any position from the header to
      // the leftmost node, mostly a wrong one.
      for (unsigned i = rng() % (t.size() + 1); i; --i) hint.decr();
      t.insert_equal(hint, &item, &makeItem);
    } else if (op < 7) {
      bool inserted = t.insert_unique(&item, &makeItem).second;
      // ref is not updated until the end of the step, so it still shows whether the key was there
      // before the insert.
      EXPECT_EQ(inserted, ref.count(key) == 0);
    } else if (op < 8) {
      // lower_bound is a fitting hint for a new key; leftmost is usually a poor one.
      tree_iterator_base hint(rng() % 2 ? t.lower_bound(&key) : t.leftmost());
      tree_node_base* n = t.insert_unique(hint, &item, &makeItem);
      EXPECT_EQ(keyOf(n), key);
      // Each step uses its own number as seq, so finding it in the returned node means a new node
      // was made.
      EXPECT_EQ(L::elem(n)->seq == step, ref.count(key) == 0);
    } else {
      tree_node_base* first = t.find(&key);
      // Real seq values start at 0, so -1 can mark an absent key.
      int firstSeq = first == t.header() ? -1 : L::elem(first)->seq;
      EXPECT_EQ(t.erase(&key, &destroyItem), first == t.header() ? 0u : 1u);
      // The tree has already lost one node and ref has not, so adding the erased one back must
      // give the old count.
      EXPECT_EQ(t.count(&key) + (firstSeq >= 0 ? 1 : 0), ref.count(key));
      for (tree_iterator_base it(t.lower_bound(&key)); it.node != t.upper_bound(&key); it.incr())
        EXPECT_NE(L::elem(it.node)->seq, firstSeq);
    }
    // Rebuild the reference for this key from the tree and compare counts.
    size_t before = ref.count(key);
    // A hinted equal insert may land anywhere among its equals, so the order is read from the
    // tree. That makes the seq values in ref no independent check; only counts and keys are.
    ref.erase(key);
    for (tree_iterator_base it(t.lower_bound(&key)); it.node != t.upper_bound(&key); it.incr())
      ref.emplace(key, L::elem(it.node)->seq);
    size_t after = ref.count(key);
    if (op < 5) {
      EXPECT_EQ(after, before + 1);
    }
    ASSERT_EQ(t.size(), ref.size());
    // The invariant check covers the whole tree, so it runs only now and then.
    if (step % 500 == 0) {
      ASSERT_TRUE(rb_check::valid(t.header(), t.size()));
    }
  }
  ASSERT_TRUE(rb_check::valid(t.header(), t.size()));
  std::vector<int> tk, rk;
  for (auto& kv : t.items()) tk.push_back(kv.first);
  for (auto& kv : ref) rk.push_back(kv.first);
  EXPECT_EQ(tk, rk);
  EXPECT_EQ(t.itemsBackwards(), t.items());
}

// Plain insert_equal and erase through iterators: the exact sequence of
// (key, seq) matches std::multimap, which also appends equal keys.
TEST(Tree, InsertEqualAndIteratorEraseMatchAMultimapExactly) {
  std::mt19937 rng(777);
  ItemTree t;
  std::multimap<int, int> ref;
  // Pairs each node with its twin in ref, so an erase removes the same one of several equal
  // elements on both sides.
  std::vector<std::pair<tree_node_base*, std::multimap<int, int>::iterator>> live;
  for (int step = 0; step < 8000; ++step) {
    // Two steps in three insert, so the tree keeps growing while nodes are erased at random
    // positions.
    if (live.empty() || rng() % 3 != 0) {
      int key = int(rng() % 300);
      tree_node_base* n = t.add(key, step);
      live.push_back({n, ref.emplace(key, step)});
    } else {
      size_t i = rng() % live.size();
      t.erase(tree_iterator_base(live[i].first), &destroyItem);
      ref.erase(live[i].second);
      // Fills the gap with the last entry, since the order of live does not matter.
      live[i] = live.back();
      live.pop_back();
    }
    // True at steps 999, 1999 and so on up to 7999, so the final state is checked too.
    if (step % 1000 == 999) {
      ASSERT_TRUE(rb_check::valid(t.header(), unsigned(ref.size())));
      std::vector<std::pair<int, int>> want(ref.begin(), ref.end());
      ASSERT_EQ(t.items(), want);
    }
  }
  EXPECT_EQ(t.itemsBackwards(), t.items());
}

// Bit 1 of the parent word belongs to the owner: rebalancing keeps it.
TEST(Tree, OwnerBitSurvivesRebalancing) {
  ItemTree t;
  std::vector<tree_node_base*> nodes;
  for (int k = 0; k < 200; ++k) {
    tree_node_base* n = t.add(k);
    // Set straight after the insert, so later inserts and the erases below rebalance around marked
    // nodes.
    if (k % 3 == 0) n->parent_word |= 2;
    nodes.push_back(n);
  }
  // Erases 1, 5, 9 up to 197, which is 50 nodes and leaves 150.
  for (int k = 1; k < 200; k += 4) t.erase(tree_iterator_base(nodes[k]), &destroyItem);
  // Keys with k % 4 == 1 are skipped because their nodes are freed and must not be read.
  for (int k = 0; k < 200; ++k)
    if (k % 4 != 1) {
      EXPECT_EQ((nodes[k]->parent_word & 2) != 0, k % 3 == 0) << k;
    }
  EXPECT_TRUE(rb_check::valid(t.header(), 150));
}

TEST(Map, RandomOperationsMatchStdMap) {
  std::mt19937 rng(99);
  map<int, std::string> m;
  std::map<int, std::string> ref;
  for (int step = 0; step < 5000; ++step) {
    int key = int(rng() % 500);
    switch (rng() % 4) {
      case 0:
        m[key] = std::to_string(step);
        ref[key] = std::to_string(step);
        break;
      case 1: {
        bool inserted = m.insert(pair<int, std::string>(key, "i")).second;
        // An insert on a present key must leave the old value, which the comparison at the end
        // would show.
        EXPECT_EQ(inserted, ref.emplace(key, "i").second);
        break;
      }
      case 2:
        EXPECT_EQ(m.erase(key), ref.erase(key));
        break;
      default: {
        auto it = m.upper_bound(key);
        auto rit = ref.upper_bound(key);
        // The end positions belong to different containers, so they are tested separately before
        // anything is dereferenced.
        if (rit == ref.end())
          EXPECT_TRUE(it == m.end());
        else
          EXPECT_EQ(it->first, rit->first);
      }
    }
  }
  ASSERT_TRUE(rb_check::valid(m.header(), unsigned(ref.size())));
  auto rit = ref.begin();
  for (auto& kv : m) {
    ASSERT_EQ(kv.first, rit->first);
    EXPECT_EQ(kv.second, rit->second);
    ++rit;
  }
  map<int, std::string> copy(m);
  map<int, std::string> moved(std::move(copy));
  EXPECT_EQ(moved.size(), ref.size());
  // The moved-from map has to be a valid empty one, as it is assigned to again below.
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(rb_check::valid(copy.header(), 0));
  copy = moved;
  EXPECT_EQ(copy.size(), ref.size());
  auto last = copy.end();
  --last;
  EXPECT_EQ(last->first, ref.rbegin()->first);
}

TEST(Set, BasicsAndCopies) {
  set<std::string> s = {"pear", "apple", "fig"};
  EXPECT_FALSE(s.insert("fig").second);
  EXPECT_TRUE(s.insert("kiwi").second);
  std::vector<std::string> got;
  for (const std::string& v : s) got.push_back(v);
  EXPECT_EQ(got, (std::vector<std::string>{"apple", "fig", "kiwi", "pear"}));
  // No element equals "b", so the bound skips "apple" and gives the next one.
  EXPECT_EQ(*s.lower_bound("b"), "fig");
  EXPECT_EQ(s.count("kiwi"), 1u);
  set<std::string> t;
  t = s;
  // Erasing from s after the assignment shows that t has nodes of its own.
  s.erase(s.find("fig"));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_TRUE(s.find("fig") == s.end());
  EXPECT_TRUE(rb_check::valid(t.header(), 4));
}

TEST(TreeDeath, InsertNodeWithoutAParentStops) {
  ItemTree t;
  // The call runs in a child process, whose error output must contain this text.
  EXPECT_DEATH(t.insert_node(nullptr, nullptr, nullptr), "y && z");
}

}  // namespace
