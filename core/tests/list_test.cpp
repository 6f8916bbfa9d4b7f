// list_base ring operations and the typed list.
#include "core/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Copies the list through its iterators so that a single EXPECT_EQ covers both length and order,
// and a failure prints both sequences.
std::vector<int> items(const list<int>& l) {
  std::vector<int> out;
  for (int v : l) out.push_back(v);
  return out;
}

struct Ring : list_base {
  list_node_base n[5];
  void fill(int k) {
    // Linking in front of the sentinel appends at the tail, so fill(3) gives the order 0, 1, 2.
    // Nodes 0 to k-1 must be outside the ring at that moment, which is why the first test unlinks
    // n[0] before it calls fill(5).
    for (int i = 0; i < k; ++i) link(sentinel(), &n[i]);
  }
  std::vector<int> order() const {
    std::vector<int> out;
    // The difference p - n is an index only for nodes of this Ring's own array. A ring that holds
    // another Ring's nodes has to be checked through count_nodes() and the sentinel's neighbours
    // instead.
    for (list_node_base* p = sentinel()->next; p != sentinel(); p = p->next) out.push_back(int(p - n));
    return out;
  }
  bool backLinksHold() const {
    // The end test comes after the link test, so the edge from the sentinel back to the first node
    // is checked too. In an empty ring that is the only edge, and the sentinel must be its own
    // prev.
    for (list_node_base* p = sentinel()->next;; p = p->next) {
      if (p->next->prev != p) return false;
      if (p == sentinel()) return true;
    }
  }
};

TEST(ListBase, LinkUnlinkAndCount) {
  Ring r;
  EXPECT_EQ(r.count_nodes(), 0u);
  r.fill(1);
  EXPECT_EQ(list_base::unlink(&r.n[0]), r.sentinel());
  EXPECT_EQ(r.sentinel()->next, r.sentinel());
  EXPECT_EQ(r.sentinel()->prev, r.sentinel());

  r.fill(5);
  EXPECT_EQ(list_base::unlink(&r.n[1], &r.n[4]), &r.n[4]);  // detaches 1, 2, 3
  EXPECT_EQ(r.order(), (std::vector<int>{0, 4}));
  EXPECT_TRUE(r.backLinksHold());
  // An empty range, first equal to last, detaches nothing: nodes 0 and 4 are still counted.
  EXPECT_EQ(list_base::unlink(&r.n[4], &r.n[4]), &r.n[4]);
  EXPECT_EQ(r.count_nodes(), 2u);
}

TEST(ListBase, NodeAtStopsAtTheSentinel) {
  Ring r;
  r.fill(3);
  struct Case {
    unsigned steps;
    int node;  // -1 = sentinel
    unsigned left;
  } cases[] = {{0, 0, 0}, {2, 2, 0}, {3, -1, 0}, {5, -1, 2}};
  for (const Case& c : cases) {
    unsigned n = c.steps;
    // node_at counts n down through a reference, so each case passes a copy. With 5 steps over
    // three nodes, three moves reach the sentinel and 2 steps are left over.
    list_node_base* got = r.node_at(n);
    EXPECT_EQ(got, c.node < 0 ? r.sentinel() : &r.n[c.node]) << c.steps;
    EXPECT_EQ(n, c.left) << c.steps;
  }
}

TEST(ListBase, TransferWithinAndBetweenLists) {
  Ring a, b;
  a.fill(5);
  EXPECT_EQ(a.transfer(&a.n[3], &a.n[1], &a.n[3]), &a.n[1]);  // pos == last
  EXPECT_EQ(a.order(), (std::vector<int>{0, 1, 2, 3, 4}));

  a.transfer(&a.n[0], &a.n[3], a.sentinel());  // 3, 4 to the front
  EXPECT_EQ(a.order(), (std::vector<int>{3, 4, 0, 1, 2}));
  EXPECT_TRUE(a.backLinksHold());

  b.transfer(b.sentinel(), &a.n[0], &a.n[2]);  // 0, 1 into b
  EXPECT_EQ(a.order(), (std::vector<int>{3, 4, 2}));
  EXPECT_EQ(b.count_nodes(), 2u);
  EXPECT_EQ(b.sentinel()->next, &a.n[0]);
  EXPECT_EQ(b.sentinel()->prev, &a.n[1]);
  EXPECT_TRUE(a.backLinksHold());
  EXPECT_TRUE(b.backLinksHold());
  // Takes a's nodes out of b, so that b's ring no longer points into a's array when the two go out
  // of scope.
  list_base::unlink(&a.n[0], b.sentinel());
}

TEST(ListBase, ReverseAndSwap) {
  Ring a;
  list_reverse(a.sentinel());
  EXPECT_EQ(a.sentinel()->next, a.sentinel());
  EXPECT_EQ(a.sentinel()->prev, a.sentinel());
  a.fill(4);
  list_reverse(a.sentinel());
  EXPECT_EQ(a.order(), (std::vector<int>{3, 2, 1, 0}));
  EXPECT_TRUE(a.backLinksHold());

  list_base other;
  // The sentinel's address identifies the ring. After the swap it belongs to other, so the ring
  // changed hands and no node was relinked.
  list_node_base* s = a.sentinel();
  a.swap(other);
  EXPECT_EQ(other.sentinel(), s);
  EXPECT_EQ(a.count_nodes(), 0u);
  EXPECT_EQ(other.count_nodes(), 4u);
  a.swap(other);
}

TEST(List, TypedOperations) {
  list<int> l = {1, 2, 3};
  l.push_front(0);
  l.push_back(4);
  auto it = l.begin();
  ++it;
  it = l.erase(it);  // removes 1
  EXPECT_EQ(*it, 2);
  // insert places the value before the iterator, which stands on 2 after the erase.
  l.insert(it, 9);
  EXPECT_EQ(items(l), (std::vector<int>{0, 9, 2, 3, 4}));
  l.reverse();
  EXPECT_EQ(items(l), (std::vector<int>{4, 3, 2, 9, 0}));
  EXPECT_EQ(l.front(), 4);
  EXPECT_EQ(l.back(), 0);
  l.pop_back();
  l.pop_front();
  EXPECT_EQ(l.size(), 3u);

  list<int> copy(l);
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(items(copy), (std::vector<int>{3, 2, 9}));
}

TEST(List, MoveHandsTheSentinelOverAndTheSourceStaysUsable) {
  list<int> a = {1, 2};
  list_node_base* s = a.sentinel();
  list<int> b(std::move(a));
  EXPECT_EQ(b.sentinel(), s);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.begin(), a.end());
  a.push_back(7);  // gets a fresh sentinel
  EXPECT_EQ(a.size(), 1u);
  a = std::move(b);
  EXPECT_EQ(a.sentinel(), s);
  EXPECT_EQ(items(a), (std::vector<int>{1, 2}));
  b = a;
  EXPECT_EQ(b.size(), 2u);
}

}  // namespace
