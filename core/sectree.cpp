// sectree_base: the red-black tree of tree.cpp over links embedded in the
// elements; unlinked nodes have three zero words.
#include "core/sectree.h"

namespace {

void zero(tree_node_base* n) {
  n->parent_word = 0;
  n->left = n->right = nullptr;
}

}  // namespace

sectree_base::sectree_base() : count_(0) { tree_algo::reset_header(&header_); }

// The caller names y as the parent and links happen there without a new search. A non-null x
// forces the left side; the callers here pass null, so less decides.
tree_node_base* sectree_base::insert_node(less_fn less, tree_node_base* x, tree_node_base* y,
                                          tree_node_base* z) {
  // The header holds no element, so it is ruled out before less may read a key from y.
  bool left = y == &header_ || x != nullptr || less(z, y);
  tree_algo::link_and_rebalance(left, z, y, &header_);
  ++count_;
  return z;
}

pair<tree_node_base*, bool> sectree_base::insert_unique(less_fn less, tree_node_base* node) {
  // This erase updates this tree's header and count, so a linked node must belong to this tree.
  if (is_linked(node)) erase(tree_iterator_base(node));
  tree_node_base* y = &header_;
  tree_node_base* x = root();
  bool comp = true;
  while (x) {
    y = x;
    comp = less(node, x);
    x = comp ? x->left : x->right;
  }
  // The descent sends equal keys right, so an equal node can only be the in-order predecessor of
  // the insertion place. With 10, 20, 30 under root 20, a second 20 goes right, then left of 30;
  // stepping back from 30 finds the old 20, which is returned with false.
  tree_iterator_base j(y);
  if (comp) {
    if (y == header_.left) return pair<tree_node_base*, bool>(insert_node(less, nullptr, y, node), true);
    j.decr();
  }
  if (less(j.node, node)) return pair<tree_node_base*, bool>(insert_node(less, nullptr, y, node), true);
  return pair<tree_node_base*, bool>(j.node, false);
}

tree_node_base* sectree_base::insert_equal(less_fn less, tree_node_base* node) {
  if (is_linked(node)) erase(tree_iterator_base(node));
  tree_node_base* y = &header_;
  tree_node_base* x = root();
  while (x) {
    y = x;
    // Going right on equality places the node behind its equals, so they keep their insertion
    // order.
    x = less(node, x) ? x->left : x->right;
  }
  return insert_node(less, nullptr, y, node);
}

tree_node_base* sectree_base::erase(tree_iterator_base it) {
  tree_algo::unlink_and_rebalance(it.node, &header_);
  --count_;
  // The links are needed until the rebalancing is done; only then may the zeroes mark the node as
  // unlinked.
  zero(it.node);
  return it.node;
}

// Recurses to the right and loops to the left, without rebalancing. The header and the count stay
// stale, so clear() resets both afterwards.
void sectree_base::erase_tree(tree_node_base* x) {
  while (x) {
    erase_tree(x->right);
    // Read before zero() wipes the link.
    tree_node_base* left = x->left;
    zero(x);
    x = left;
  }
}

void sectree_base::clear() {
  if (!root()) return;
  erase_tree(root());
  tree_algo::reset_header(&header_);
  count_ = 0;
}

void sectree_base::swap(sectree_base& other) {
  if (&other == this) return;
  tree_algo::swap_headers(&header_, &other.header_);
  unsigned c = count_;
  count_ = other.count_;
  other.count_ = c;
}

// y remembers the last node not ordered before the probe. With 10, 20, 30 under root 20, probe 15
// records 20, tries 10 and ends with 20; probe 35 records nothing and yields the header, which is
// end().
tree_node_base* sectree_base::lower_bound(less_fn less, tree_node_base* probe) const {
  tree_node_base* y = header();
  tree_node_base* x = root();
  while (x) {
    if (!less(x, probe)) {
      y = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return y;
}

tree_node_base* sectree_base::upper_bound(less_fn less, tree_node_base* probe) const {
  tree_node_base* y = header();
  tree_node_base* x = root();
  while (x) {
    if (less(probe, x)) {
      y = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return y;
}

// Walks the equal range node by node, so the cost grows with the number of equals.
unsigned sectree_base::count(less_fn less, tree_node_base* probe) const {
  tree_iterator_base it(lower_bound(less, probe));
  tree_node_base* last = upper_bound(less, probe);
  unsigned n = 0;
  for (; it.node != last; it.incr()) ++n;
  return n;
}

void secmap_node::unlink() {
  if (parent_word != 0) {
    // Climb until the step where the parent's parent is the node just left:
    // only the header and the root point at each other that way.
    tree_node_base* prev = this;
    tree_node_base* cur = parent();
    // For the root this stops at once: its parent is the header, whose parent is the root again.
    while (cur->parent() != prev) {
      prev = cur;
      cur = cur->parent();
    }
    sectree_base::from_header(cur)->erase(tree_iterator_base(this));
  }
  parent_word = 0;
  left = right = nullptr;
}
