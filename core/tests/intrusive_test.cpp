// Intrusive containers: membership marks (self-linked lists, three zero tree
// words), clear, unlink from wherever the element sits, and the intrusive
// tree under random operations against std::multiset.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/sechlist.h"
#include "core/sectree.h"
#include "core/tests/rb_check.h"

namespace {

// Each container kind gets its own base type, and the container templates take that base as their
// second argument. The static_casts in the tests pick the same base, so the two sets of links in
// one Entry can't be mixed up.
struct InList : seclist_node {};
struct InChain : sechlist_node {};

// An element that can sit in a list, a hash chain and a tree at once.
struct Entry : InList, InChain, secmap_node {
  int key = 0;
  explicit Entry(int k = 0) : key(k) {}
  bool operator<(const Entry& o) const { return key < o.key; }
};

typedef seclist<Entry, InList> EntryList;
typedef sechlist<Entry, InChain> EntryChain;
typedef sectree<Entry> EntryTree;

bool selfLinked(const seclist_node& n) { return n.next == &n && n.prev == &n; }
// A chain's back link holds the address of a next word rather than of a node, so the unlinked mark
// is pprev pointing at the node's own next field.
bool selfLinked(const sechlist_node& n) { return n.next == &n && n.pprev == &n.next; }
bool zeroWords(const tree_node_base& n) { return n.parent_word == 0 && !n.left && !n.right; }

std::vector<int> keys(const EntryList& l) {
  std::vector<int> out;
  for (const Entry& e : l) out.push_back(e.key);
  return out;
}
// Reads the tree in iteration order, so comparing the result with a sorted vector checks the
// ordering as well as the contents.
std::vector<int> keys(const EntryTree& t) {
  std::vector<int> out;
  for (EntryTree::iterator it = t.begin(); it != t.end(); ++it) out.push_back(it->key);
  return out;
}

TEST(Seclist, ClearLeavesEveryElementSelfLinked) {
  // The elements are declared before the lists, so the lists are destroyed first, while the
  // elements still exist.
  Entry e[4] = {Entry(0), Entry(1), Entry(2), Entry(3)};
  EntryList a, b;
  EXPECT_TRUE(selfLinked(static_cast<InList&>(e[0])));
  for (Entry& x : e) a.push_back(&x);
  EXPECT_EQ(a.size(), 4u);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.size(), 0u);
  for (Entry& x : e) EXPECT_TRUE(selfLinked(static_cast<InList&>(x)));
  // Linked into another list at once.
  b.push_back(&e[2]);
  b.push_front(&e[0]);
  EXPECT_EQ(keys(b), (std::vector<int>{0, 2}));
  EntryList::remove(&e[2]);
  EntryList::remove(&e[2]);  // a second unlink is harmless
  EXPECT_TRUE(selfLinked(static_cast<InList&>(e[2])));
  EXPECT_EQ(keys(b), (std::vector<int>{0}));
  b.clear();
}

TEST(Seclist, TransferBetweenLists) {
  Entry e[4] = {Entry(0), Entry(1), Entry(2), Entry(3)};
  EntryList a, b;
  for (Entry& x : e) a.push_back(&x);
  seclist_node* one = EntryList::link_of(&e[1]);
  seclist_node* three = EntryList::link_of(&e[3]);
  // The range from one up to three already ends right before the position, so there is nothing to
  // move and the order must survive. The call hands back the first node of the range.
  EXPECT_EQ(a.transfer(three, one, three), one);  // pos == last: unchanged
  EXPECT_EQ(keys(a), (std::vector<int>{0, 1, 2, 3}));
  // The address of b itself serves as the end position. The range excludes its last node, so 1 and
  // 2 move over while 3 stays in a.
  b.transfer(&b, one, three);
  EXPECT_EQ(keys(a), (std::vector<int>{0, 3}));
  EXPECT_EQ(keys(b), (std::vector<int>{1, 2}));
  a.clear();
  b.clear();
}

TEST(Sechlist, ChainLinksUnlinkAndClear) {
  Entry e[4] = {Entry(0), Entry(1), Entry(2), Entry(3)};
  EntryChain c;
  EXPECT_TRUE(selfLinked(static_cast<InChain&>(e[0])));
  for (Entry& x : e) c.push_front(&x);  // 3 2 1 0
  EXPECT_EQ(c.size(), 4u);
  EntryChain::remove(&e[3]);  // the first: the head word moves on
  EntryChain::remove(&e[1]);  // a middle one
  EXPECT_TRUE(selfLinked(static_cast<InChain&>(e[3])));
  std::vector<int> got;
  // The chain ends in null instead of circling back to a head. Reading 2 then 0 shows that both
  // removals joined up the remaining neighbours.
  for (Entry* x = c.front(); x; x = EntryChain::next_of(x)) got.push_back(x->key);
  EXPECT_EQ(got, (std::vector<int>{2, 0}));
  EntryChain::remove(&e[0]);  // the last
  EXPECT_EQ(c.size(), 1u);
  c.clear();
  EXPECT_TRUE(c.empty());
  for (Entry& x : e) EXPECT_TRUE(selfLinked(static_cast<InChain&>(x)));
}

TEST(SechlistDeath, TransferStops) {
  sechlist_base c;
  sechlist_node n;
  // The pattern asks only for a 0 somewhere in what the dying child prints to stderr.
  EXPECT_DEATH(c.transfer(&n, &n, &n), "0");
}

TEST(Sectree, MembershipMarksAndUnlink) {
  Entry lone(7);
  EXPECT_TRUE(zeroWords(lone));
  lone.secmap_node::unlink();  // in no tree: only zeroes
  EXPECT_TRUE(zeroWords(lone));

  EntryTree t;
  Entry root(1);
  EXPECT_TRUE(t.insert_unique(&root).second);
  EXPECT_TRUE(root.secmap_node::linked());
  // No tree is passed in, so the node has to reach the header through its own links to bring the
  // size, leftmost and rightmost up to date. In an empty tree the last two are the header itself.
  root.secmap_node::unlink();
  EXPECT_TRUE(zeroWords(root));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(rb_check::valid(t.header(), 0));
  EXPECT_EQ(t.leftmost(), t.header());
  EXPECT_EQ(t.rightmost(), t.header());
}

TEST(Sectree, EqualKeyIsRefusedAndChangedKeyMoves) {
  EntryTree t;
  Entry e[5] = {Entry(10), Entry(20), Entry(30), Entry(40), Entry(50)};
  for (Entry& x : e) t.insert_unique(&x);
  Entry dup(30);
  // A refused insert returns the element already holding the key, and leaves the words of the
  // rejected node at zero.
  pair<Entry*, bool> r = t.insert_unique(&dup);
  EXPECT_EQ(r.first, &e[2]);
  EXPECT_FALSE(r.second);
  EXPECT_TRUE(zeroWords(dup));

  // Until the insert below, the tree is out of order, with 45 still in first place before 20. A
  // size that stays 5 shows the node was moved rather than counted twice.
  e[0].key = 45;  // re-inserting a linked node moves it to its new place
  EXPECT_TRUE(t.insert_unique(&e[0]).second);
  EXPECT_EQ(keys(t), (std::vector<int>{20, 30, 40, 45, 50}));
  EXPECT_EQ(t.size(), 5u);
  EXPECT_TRUE(rb_check::valid(t.header(), 5));

  Entry probe(40);
  EXPECT_EQ(t.find(probe), &e[3]);
  // The upper bound passes over the equal 40 and lands on the next greater key, the moved 45.
  EXPECT_EQ(t.upper_bound(probe)->key, 45);
  probe.key = 41;
  EXPECT_EQ(t.find(probe), nullptr);

  t.clear();
  for (Entry& x : e) EXPECT_TRUE(zeroWords(x));
  EXPECT_TRUE(rb_check::valid(t.header(), 0));
}

TEST(Sectree, SwapWithAnEmptyTree) {
  EntryTree a, b;
  Entry e[3] = {Entry(1), Entry(2), Entry(3)};
  for (Entry& x : e) b.insert_equal(&x);
  a.swap(b);
  EXPECT_EQ(keys(a), (std::vector<int>{1, 2, 3}));
  // The root points up at its header, so a swap must redirect that link to the new owner as well
  // as exchange the header contents.
  EXPECT_EQ(a.root()->parent(), a.header());
  EXPECT_TRUE(rb_check::valid(a.header(), 3));
  EXPECT_TRUE(rb_check::valid(b.header(), 0));
  // unlink finds the tree the node now lives in.
  e[1].secmap_node::unlink();
  EXPECT_EQ(keys(a), (std::vector<int>{1, 3}));
  a.clear();
}

TEST(Sectree, RandomOperationsMatchAMultiset) {
  std::mt19937 rng(4242);
  // The pool gets its full size here and is never resized, because a reallocation would change the
  // addresses of linked nodes.
  std::vector<Entry> pool(600);
  EntryTree t;
  std::multiset<int> ref;
  for (int step = 0; step < 10000; ++step) {
    Entry& e = pool[rng() % pool.size()];
    // Inserting gets two of the four values and unlinking one, but each acts only on a node in the
    // right state. The tree therefore settles at about two thirds of the pool, near 400 nodes over
    // 150 keys, which makes equal keys common.
    switch (rng() % 4) {
      case 0:
      case 1:
        if (!e.secmap_node::linked()) {
          // The key changes only while the node is unlinked, so the tree order is never disturbed.
          e.key = int(rng() % 150);
          t.insert_equal(&e);
          ref.insert(e.key);
        }
        break;
      case 2:
        if (e.secmap_node::linked()) {
          // Erasing through an iterator drops one entry; erasing by key would drop all the equal
          // ones and put the reference out of step.
          ref.erase(ref.find(e.key));
          e.secmap_node::unlink();
          EXPECT_TRUE(zeroWords(e));
        }
        break;
      default: {
        Entry probe(int(rng() % 150));
        EXPECT_EQ(t.count(probe), ref.count(probe.key));
        EntryTree::iterator lb = t.lower_bound(probe);
        auto rlb = ref.lower_bound(probe.key);
        if (rlb == ref.end())
          EXPECT_TRUE(lb == t.end());
        else
          EXPECT_EQ(lb->key, *rlb);
      }
    }
    // The full walk runs ten times, first at step 999 and last at step 9999.
    if (step % 1000 == 999) {
      ASSERT_TRUE(rb_check::valid(t.header(), unsigned(ref.size())));
      ASSERT_EQ(keys(t), std::vector<int>(ref.begin(), ref.end()));
    }
  }
  t.clear();
  for (Entry& e : pool) EXPECT_TRUE(zeroWords(e));
}

TEST(Intrusive, OneElementInAListAChainAndATree) {
  Entry e(5);
  EntryList l;
  EntryChain c;
  EntryTree t;
  l.push_back(&e);
  c.push_front(&e);
  t.insert_unique(&e);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(t.size(), 1u);
  // Leaving the chain must touch only the chain links, so the list and the tree each still count
  // the element.
  EntryChain::remove(&e);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_EQ(t.size(), 1u);
  l.clear();
  t.erase(&e);
  EXPECT_TRUE(zeroWords(e));
}

}  // namespace
