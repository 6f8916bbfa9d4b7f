// tree_base: red-black linking, searching, copying and erasing of untyped
// nodes. The header's parent word holds the root with the header's colour
// bit set to red; its left and right are the leftmost and rightmost nodes.

// insert_node's argument check must hold in every build type.
#undef NDEBUG
#include <assert.h>

#include "core/tree.h"

namespace {

// Keeps ordered nodes linked and balanced without knowing their element type. Searches walk down
// from the root through the less callback and yield a position; insert_node or the iterator erase
// then hands that position to tree_algo, which relinks, recolours and keeps the header's leftmost
// and rightmost current. The tree_algo functions work on bare nodes and a header, so count_ is
// maintained by the tree_base methods around them. Nodes come from make or clone callbacks and end
// in destroy, which runs only after the tree has finished reading the node's links.
typedef tree_node_base node;

node* minimum(node* x) {
  while (x->left) x = x->left;
  return x;
}

node* maximum(node* x) {
  while (x->right) x = x->right;
  return x;
}

// A null child counts as black, so callers can test missing uncles and nephews directly.
bool red(const node* x) { return x && x->is_red(); }

// set_parent keeps the low two bits, so the header stays red even when root is null; decr relies
// on that to recognise it.
void set_root(node* header, node* root) { header->set_parent(root); }

// Needs a non-null x->right. In-order sequence and colours are unchanged, so the header's leftmost
// and rightmost stay valid.
void rotate_left(node* x, node* header) {
  node* y = x->right;
  x->right = y->left;
  if (y->left) y->left->set_parent(x);
  node* p = x->parent();
  y->set_parent(p);
  // The root must be tested first: its parent is the header, whose left and right are the extreme
  // nodes rather than children.
  if (x == header->parent())
    set_root(header, y);
  else if (x == p->left)
    p->left = y;
  else
    p->right = y;
  y->left = x;
  x->set_parent(y);
}

void rotate_right(node* x, node* header) {
  node* y = x->left;
  x->left = y->right;
  if (y->right) y->right->set_parent(x);
  node* p = x->parent();
  y->set_parent(p);
  if (x == header->parent())
    set_root(header, y);
  else if (x == p->right)
    p->right = y;
  else
    p->left = y;
  y->right = x;
  x->set_parent(y);
}

}  // namespace

// ---- iteration ----

// incr is inline in the header for the programs' own loops; taking its
// address here also gives the library an exported copy, so code built
// against an out-of-line declaration still finds it in libqcore.
__attribute__((used)) static void (tree_iterator_base::*const kExportIncr)() = &tree_iterator_base::incr;

// The root and the header are each other's parent, so the grandparent test alone would match both;
// the root is black and the header red, which tells them apart.
void tree_iterator_base::decr() {
  tree_node_base* x = node;
  if (x->is_red() && !x->parent()) {
    // The header of an empty tree: stays where it is.
    return;
  }
  if (x->is_red() && x->parent()->parent() == x) {
    // The header: its predecessor is the rightmost node.
    x = x->right;
  } else if (x->left) {
    x = maximum(x->left);
  } else {
    tree_node_base* y = x->parent();
    // Climb until x is a right child; that parent is the nearest smaller node.
    while (x == y->left) {
      x = y;
      y = y->parent();
    }
    x = y;
  }
  node = x;
}

// ---- linking shared with the intrusive tree ----

namespace tree_algo {

void reset_header(node* header) {
  header->parent_word = tree_node_base::kRed;
  header->left = header->right = header;
}

// x's old links and colour are overwritten, but bit 1 of its parent word survives. p must have no
// child on the chosen side; when p is the header, insertLeft must be true.
void link_and_rebalance(bool insertLeft, node* x, node* p, node* header) {
  x->parent_word = uintptr_t(p) | (x->parent_word & 2) | tree_node_base::kRed;
  x->left = x->right = nullptr;
  if (insertLeft) {
    p->left = x;  // for the header this sets the leftmost
    if (p == header) {
      set_root(header, x);
      header->right = x;
    } else if (p == header->left) {
      header->left = x;
    }
  } else {
    p->right = x;
    if (p == header->right) header->right = x;
  }

  // Only a red node under a red parent needs repair. The root test comes first because the root's
  // parent is the red header. A red parent cannot be the black root, so the grandparent xpp is a
  // real node.
  while (x != header->parent() && x->parent()->is_red()) {
    node* xp = x->parent();
    node* xpp = xp->parent();
    if (xp == xpp->left) {
      node* y = xpp->right;
      // A red uncle allows recolouring alone, moving the problem up two levels. Adding 4 to black
      // 2 with red children 1 and 3 blackens 1 and 3, reddens 2 and stops there as it is the root.
      if (red(y)) {
        xp->set_black();
        y->set_black();
        xpp->set_red();
        x = xpp;
      } else {
        // An inner grandchild is first rotated to the outside, so that the single rotation at xpp
        // can finish. With 1, 2, 3 inserted in order, 3 is already outside and rotating at 1 puts
        // 2 on top.
        if (x == xp->right) {
          x = xp;
          rotate_left(x, header);
          xp = x->parent();
        }
        xp->set_black();
        xpp->set_red();
        rotate_right(xpp, header);
      }
    } else {
      node* y = xpp->left;
      if (red(y)) {
        xp->set_black();
        y->set_black();
        xpp->set_red();
        x = xpp;
      } else {
        if (x == xp->left) {
          x = xp;
          rotate_right(x, header);
          xp = x->parent();
        }
        xp->set_black();
        xpp->set_red();
        rotate_left(xpp, header);
      }
    }
  }
  // Recolouring may have reddened the root, and a first node is linked red.
  header->parent()->set_black();
}

// Leaves z's own links in place for the caller to dispose of. x is the child that fills the
// vacated spot; it may be null, so xParent tracks its parent separately.
void unlink_and_rebalance(node* z, node* header) {
  node* y = z;  // the node that leaves its place in the structure
  node* x = nullptr;
  node* xParent = nullptr;

  if (!y->left) {
    x = y->right;
  } else if (!y->right) {
    x = y->left;
  } else {
    y = minimum(y->right);  // successor takes z's place
    x = y->right;
  }

  bool removedBlack;
  // With two children, the successor y is relinked into z's place instead of having its element
  // copied, which keeps pointers to y valid. Such a z is neither leftmost nor rightmost, so the
  // header's ends need no update here.
  if (y != z) {
    z->left->set_parent(y);
    y->left = z->left;
    if (y != z->right) {
      xParent = y->parent();
      if (x) x->set_parent(xParent);
      xParent->left = x;
      y->right = z->right;
      z->right->set_parent(y);
    } else {
      // y is z's direct right child and keeps its own right subtree, so x's parent is y itself.
      xParent = y;
    }
    node* zp = z->parent();
    if (header->parent() == z)
      set_root(header, y);
    else if (zp->left == z)
      zp->left = y;
    else
      zp->right = y;
    y->set_parent(zp);
    // y takes over z's colour; the colour that left the structure is y's.
    removedBlack = !y->is_red();
    y->set_colour_of(z);
  } else {
    xParent = y->parent();
    if (x) x->set_parent(xParent);
    if (header->parent() == z)
      set_root(header, x);
    else if (xParent->left == z)
      xParent->left = x;
    else
      xParent->right = x;
    // A leftmost z has no left child, so x is its right subtree; if that is empty, the parent is
    // next. Erasing the last node gives the header, as in an empty tree.
    if (header->left == z) header->left = z->right ? minimum(x) : xParent;
    if (header->right == z) header->right = z->left ? maximum(x) : xParent;
    removedBlack = !z->is_red();
  }

  // Taking out a red node leaves the black count of every path unchanged.
  if (!removedBlack) return;
  // Paths through x are one black node short. The sibling w therefore cannot be null, even when x
  // is.
  while (x != header->parent() && !red(x)) {
    if (x == xParent->left) {
      node* w = xParent->right;
      // A red sibling is rotated above xParent, giving x a black sibling for the cases below.
      if (w->is_red()) {
        w->set_black();
        xParent->set_red();
        rotate_left(xParent, header);
        w = xParent->right;
      }
      // Reddening w makes both sides equally short, so the deficit moves to xParent. If that is
      // red, the loop ends and the last line blackens it.
      if (!red(w->left) && !red(w->right)) {
        w->set_red();
        x = xParent;
        xParent = xParent->parent();
      } else {
        // Only the near nephew is red; rotating at w makes the far one red, as the final rotation
        // needs.
        if (!red(w->right)) {
          w->left->set_black();
          w->set_red();
          rotate_right(w, header);
          w = xParent->right;
        }
        w->set_colour_of(xParent);
        xParent->set_black();
        if (w->right) w->right->set_black();
        rotate_left(xParent, header);
        break;
      }
    } else {
      node* w = xParent->left;
      if (w->is_red()) {
        w->set_black();
        xParent->set_red();
        rotate_right(xParent, header);
        w = xParent->left;
      }
      if (!red(w->right) && !red(w->left)) {
        w->set_red();
        x = xParent;
        xParent = xParent->parent();
      } else {
        if (!red(w->left)) {
          w->right->set_black();
          w->set_red();
          rotate_left(w, header);
          w = xParent->left;
        }
        w->set_colour_of(xParent);
        xParent->set_black();
        if (w->left) w->left->set_black();
        rotate_right(xParent, header);
        break;
      }
    }
  }
  if (x) x->set_black();
}

void swap_headers(node* a, node* b) {
  node t = *a;
  *a = *b;
  *b = t;
  // After the plain exchange, an empty tree's header still points at the other header, and each
  // root still names its old header as parent. Both are redirected here.
  node* hs[2] = {a, b};
  node* others[2] = {b, a};
  for (int i = 0; i < 2; ++i) {
    node* h = hs[i];
    if (h->left == others[i]) h->left = h;
    if (h->right == others[i]) h->right = h;
    if (h->parent()) h->parent()->set_parent(h);
  }
}

}  // namespace tree_algo

// ---- tree_base ----

tree_base::tree_base(less_fn less, unsigned keyOffset, void* ctx)
    : count_(0), less_(less), keyOffset_(keyOffset), ctx_(ctx) {
  tree_algo::reset_header(&header_);
}

tree_node_base* tree_base::insert_node(tree_node_base* x, tree_node_base* y, tree_node_base* z) {
  if (!(y && z)) __assert_fail("y && z", "tree.cpp", __LINE__, "insert_node");
  // A non-null x forces the left side without a comparison; hinted inserts use this when the place
  // is already known.
  bool left = y == &header_ || x != nullptr || less(key(z), key(y));
  tree_algo::link_and_rebalance(left, z, y, &header_);
  ++count_;
  return z;
}

// The descent remembers the last node y and whether it went left. Only the in-order predecessor of
// the landing spot can hold an equal key. With 3 at the root and 7 on its right, 5 lands left of
// 7, the predecessor is 3, and 3 < 5 allows the insert.
pair<tree_node_base*, bool> tree_base::insert_unique(void* value, make_fn make) {
  node* y = &header_;
  node* x = root();
  bool comp = true;
  while (x) {
    y = x;
    comp = less(value, key(x));
    x = comp ? x->left : x->right;
  }
  tree_iterator_base j(y);
  if (comp) {
    // Nothing precedes the leftmost position, so there is no duplicate to check. An empty tree
    // also exits here, before the header could be read as if it had a key.
    if (y == header_.left) return pair<node*, bool>(insert_node(nullptr, y, make(value)), true);
    j.decr();
  }
  if (less(key(j.node), value)) return pair<node*, bool>(insert_node(nullptr, y, make(value)), true);
  return pair<node*, bool>(j.node, false);
}

tree_node_base* tree_base::insert_unique(tree_iterator_base hint, void* value, make_fn make) {
  node* h = hint.node;
  // In an empty tree the header is its own leftmost, so this branch takes that case too and the
  // next one can rely on a real rightmost node.
  if (h == header_.left) {
    if (count_ > 0 && less(value, key(h))) return insert_node(h, h, make(value));
    return insert_unique(value, make).first;
  }
  if (h == &header_) {
    if (less(key(header_.right), value)) return insert_node(nullptr, header_.right, make(value));
    return insert_unique(value, make).first;
  }
  tree_iterator_base before(h);
  before.decr();
  if (less(key(before.node), value) && less(value, key(h))) {
    // Of two in-order neighbours, either the first has no right child or the second has no left
    // child, so one of the two spots is free.
    if (!before.node->right) return insert_node(nullptr, before.node, make(value));
    return insert_node(h, h, make(value));
  }
  return insert_unique(value, make).first;
}

tree_node_base* tree_base::insert_equal(void* value, make_fn make) {
  node* y = &header_;
  node* x = root();
  while (x) {
    y = x;
    // Equal keys go right, which puts the new node behind them.
    x = less(value, key(x)) ? x->left : x->right;
  }
  return insert_node(nullptr, y, make(value));
}

tree_node_base* tree_base::insert_equal(tree_iterator_base hint, void* value, make_fn make) {
  node* h = hint.node;
  if (h == header_.left) {
    if (count_ == 0 || less(key(h), value)) return insert_equal(value, make);
    return insert_node(h, h, make(value));
  }
  if (h == &header_) {
    if (less(value, key(header_.right))) return insert_equal(value, make);
    return insert_node(nullptr, header_.right, make(value));
  }
  tree_iterator_base before(h);
  before.decr();
  // An equal neighbour is accepted, so the new node goes right before the hint, possibly ahead of
  // nodes with an equal key.
  if (less(value, key(before.node)) || less(key(h), value)) return insert_equal(value, make);
  if (!before.node->right) return insert_node(nullptr, before.node, make(value));
  return insert_node(h, h, make(value));
}

void tree_base::erase(tree_iterator_base it, destroy_fn destroy) {
  tree_algo::unlink_and_rebalance(it.node, &header_);
  --count_;
  destroy(it.node);
}

tree_iterator_base tree_base::erase(tree_iterator_base first, tree_iterator_base last,
                                    destroy_fn destroy) {
  if (first.node == header_.left && last.node == &header_) {
    clear(destroy);
    return last;
  }
  while (first != last) {
    tree_iterator_base cur = first;
    // Step on before erasing, since the successor is found through cur's links.
    first.incr();
    erase(cur, destroy);
  }
  return last;
}

unsigned tree_base::erase(void* k, destroy_fn destroy) {
  node* n = find(k);
  if (n == &header_) return 0;
  // The explicit iterator selects the single-node overload; a bare node pointer would select the
  // one that destroys the whole subtree.
  erase(tree_iterator_base(n), destroy);
  return 1;
}

void tree_base::clear(destroy_fn destroy) {
  if (count_ == 0 && !root()) return;
  erase(root(), destroy);
  tree_algo::reset_header(&header_);
  count_ = 0;
}

// Recurses into right subtrees and loops down the left, so stack depth follows right links only.
// left is read before x is destroyed.
void tree_base::erase(tree_node_base* x, destroy_fn destroy) {
  while (x) {
    erase(x->right, destroy);
    node* left = x->left;
    destroy(x);
    x = left;
  }
}

// y holds the best candidate so far, and the header, meaning end, when every key orders before k.
tree_node_base* tree_base::lower_bound(void* k) const {
  node* y = header();
  node* x = root();
  while (x) {
    if (!less(key(x), k)) {
      y = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return y;
}

tree_node_base* tree_base::upper_bound(void* k) const {
  node* y = header();
  node* x = root();
  while (x) {
    if (less(k, key(x))) {
      y = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return y;
}

tree_node_base* tree_base::find(void* k) const {
  node* j = lower_bound(k);
  if (j == header() || less(k, key(j))) return header();
  return j;
}

unsigned tree_base::count(void* k) const {
  tree_iterator_base it(lower_bound(k));
  node* last = upper_bound(k);
  unsigned n = 0;
  for (; it.node != last; it.incr()) ++n;
  return n;
}

// The clone must carry over the source's colour and null links: set_parent preserves the colour
// bits, and only non-null children are replaced.
tree_node_base* tree_base::copy(tree_node_base* src, tree_node_base* parent, clone_fn clone) {
  node* top = clone(src);
  top->set_parent(parent);
  if (src->right) top->right = copy(src->right, top, clone);
  node* p = top;
  for (node* x = src->left; x; x = x->left) {
    node* y = clone(x);
    p->left = y;
    y->set_parent(p);
    if (x->right) y->right = copy(x->right, y, clone);
    p = y;
  }
  return top;
}

void tree_base::copy_over(const tree_base& other, clone_fn clone) {
  if (!other.root()) return;
  node* r = copy(other.root(), &header_, clone);
  set_root(&header_, r);
  header_.left = minimum(r);
  header_.right = maximum(r);
  count_ = other.count_;
}

void tree_base::assign(const tree_base& other, clone_fn clone, destroy_fn destroy) {
  // Clearing first would destroy the source on self-assignment.
  if (&other == this) return;
  clear(destroy);
  if (other.count_) copy_over(other, clone);
}

// The comparison callback, key offset and context stay with their own tree.
void tree_base::swap(tree_base& other) {
  if (&other == this) return;
  unsigned c = count_;
  count_ = other.count_;
  other.count_ = c;
  tree_algo::swap_headers(&header_, &other.header_);
}
