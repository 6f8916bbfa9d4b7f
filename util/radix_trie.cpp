/*
 * Keeps bit-string keys in a binary trie whose nodes each carry a segment of up to 32 bits, first
 * bit lowest; longer segments run through chains of nodes. A node is an entry only while its data
 * is set, the others branch or carry long paths. Insertion splits a node with detach() and hangs
 * the rest of the key below with attach(), erasure removes leaves without data, and both use
 * compact() to join nodes again. Iterators run in post-order and the tree walks in pre-order,
 * climbing by parent pointers instead of keeping a stack.
 */
#include "util/radix_trie.h"

#include <stdlib.h>

#include <new>

#include "core/string.h"

namespace {

typedef RTrie::Node Node;

// Nodes come from malloc so that running out of memory is an answer (null)
// rather than an abort.
Node* newNode() {
  void* p = malloc(sizeof(Node));
  return p ? new (p) Node() : nullptr;
}

// Pairs with the malloc in newNode. No destructor runs, so a Node must not own anything that needs
// one.
void freeNode(Node* n) { free(n); }

// Shifting a 32-bit value by 32 is undefined, hence the separate case.
uint32_t lowBits(unsigned n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

// The slot of the parent (or the trie's root) that points at n.
Node*& slotOf(Node*& root, Node* n) {
  // The slot is returned by reference so that callers can replace or clear it.
  if (!n->parent) return root;
  return n->parent->left == n ? n->parent->left : n->parent->right;
}

// The next node in pre-order after n within the subtree of bound (bound
// itself excluded), skipping n's descendants when skipBelow is set.
Node* nextPre(const Node* n, const Node* bound, bool skipBelow) {
  if (!skipBelow) {
    if (n->left) return n->left;
    if (n->right) return n->right;
  }
  // Climbs until it comes up from a left child that has a right sibling. Reaching bound ends the
  // walk; with a null bound it ends at the root.
  while (n != bound && n->parent) {
    const Node* p = n->parent;
    if (p->left == n && p->right) return p->right;
    n = p;
  }
  return nullptr;
}

// skipBelow concerns n alone: nodes without data are passed over, but their descendants are still
// searched.
Node* firstPre(const Node* n, const Node* bound, bool skipBelow) {
  Node* x = nextPre(n, bound, skipBelow);
  while (x && !x->data) x = nextPre(x, bound, false);
  return x;
}

// The first node in post-order of the subtree of n.
Node* deepest(Node* n) {
  for (;;) {
    if (n->left) {
      n = n->left;
    } else if (n->right) {
      n = n->right;
    } else {
      return n;
    }
  }
}

Node* nextPost(const Node* n) {
  Node* p = n->parent;
  if (!p) return nullptr;
  if (p->left == n && p->right) return deepest(p->right);
  return p;
}

Node* entryFrom(Node* n) {
  while (n && !n->data) n = nextPost(n);
  return n;
}

}  // namespace

// Moves s past the bits it shares with n's segment. On a mismatch s stays at the first differing
// bit, where insert() goes on after the split.
unsigned Bitstring::advanceShared(const RTrie::Node* n) {
  unsigned i = 0;
  while (i < n->key && pos < len && bit(pos) == n->getBit(i)) {
    i++;
    pos++;
  }
  return i;
}

void RTrie::Node::moveBits(Bitstring& s, unsigned count) {
  for (unsigned i = 0; i < count; i++) setBit(key + i, s.bit(s.pos + i));
  key += count;
  s.pos += count;
}

RTrie::Node* RTrie::Node::attach(RTrie& t, Node* parent, Bitstring& s) {
  // The chain is built apart and hung in at the end, so that a failed
  // allocation leaves the trie as it was.
  unsigned start = s.pos;
  Node* top = nullptr;
  Node* last = nullptr;
  // Runs at least once, so an empty key in an empty trie gets a root with a segment of 0 bits. A
  // rest of 70 bits gives nodes of 32, 32 and 6 bits.
  do {
    Node* m = newNode();
    if (!m) {
      while (top) {
        Node* below = top->left ? top->left : top->right;
        freeNode(top);
        top = below;
      }
      s.pos = start;
      return nullptr;
    }
    m->moveBits(s, s.remaining() > 32 ? 32 : s.remaining());
    if (last) {
      m->parent = last;
      last->child(m->getBit(0)) = m;
    } else {
      top = m;
    }
    last = m;
  } while (s.remaining() > 0);
  top->parent = parent;
  if (parent) {
    parent->child(top->getBit(0)) = top;
  } else {
    t.root_ = top;
  }
  return last;
}

// Splits this node before bit `at`: a new upper node takes the first `at` bits, the old one keeps
// the rest with its data and children, so pointers to an entry stay valid. With key 8 and at 3
// they hold 3 and 5 bits. At the root, at can be 0 when the first bits already differ.
RTrie::Node* RTrie::Node::detach(RTrie& t, unsigned at) {
  Node* u = newNode();
  if (!u) return nullptr;
  u->parent = parent;
  u->key = at;
  u->bits = bits & lowBits(at);
  // Must come before parent changes, because slotOf() finds the slot through it.
  slotOf(t.root_, this) = u;
  bits = at >= 32 ? 0 : bits >> at;
  key -= at;
  parent = u;
  u->child(getBit(0)) = this;
  return u;
}

// Joins a node without data that has exactly one child with that child. The lower node survives,
// as it may be an entry, and the upper one, possibly this, is freed: 5 and 20 bits become one node
// of 25.
void RTrie::Node::compact(RTrie& t) {
  Node* n = this;
  while (n && !n->data && (n->left == nullptr) != (n->right == nullptr)) {
    Node* c = n->left ? n->left : n->right;
    if (n->key + c->key <= 32) {
      c->bits = n->bits | (c->bits << n->key);
      c->key += n->key;
      c->parent = n->parent;
      slotOf(t.root_, n) = c;
      freeNode(n);
      return;
    }
    // Too long for one node: with 20 and 30 bits, take is 12 and the segments become 32 and 18.
    if (n->key < 32) {
      // Fill n up to 32 bits from the front of the child's segment; the child
      // keeps at least one bit, and hangs on the side of its new first bit.
      unsigned take = 32 - n->key;
      n->bits |= (c->bits & lowBits(take)) << n->key;
      n->key = 32;
      c->bits >>= take;
      c->key -= take;
      n->left = n->right = nullptr;
      n->child(c->getBit(0)) = c;
    }
    // The child is shorter now and may fit together with its own only child.
    n = c;
  }
}

RTrie::Node* RTrie::Node::insert(RTrie& t, Bitstring& s) {
  if (!t.root_) return attach(t, nullptr, s);
  Node* n = t.root_;
  for (;;) {
    unsigned shared = s.advanceShared(n);
    if (shared < n->key) {
      Node* u = n->detach(t, shared);
      if (!u) return nullptr;
      Node* m = u;
      // When the key ends at the split, the new upper node is its node.
      if (s.remaining() > 0) {
        m = attach(t, u, s);
        if (!m) {
          u->compact(t);  // undo the split
          return nullptr;
        }
      }
      // The lower part of a node that carried a longer path may now fit
      // into its child.
      n->compact(t);
      return m;
    }
    if (s.remaining() == 0) return n;
    // A child's segment begins with the very bit that selects it, so that bit is compared again in
    // the next round.
    Node* c = n->child(s.next());
    if (!c) return attach(t, n, s);
    n = c;
  }
}

void RTrie::Node::erase(RTrie& t) {
  data = nullptr;
  Node* n = this;
  for (;;) {
    // Data or two children end the climb. A leaf without data is removed and its parent looked at
    // next, which may then be left with one child and be joined with it.
    if (n->data || (n->left && n->right)) return;
    if (n->left || n->right) {
      n->compact(t);
      return;
    }
    Node* p = n->parent;
    slotOf(t.root_, n) = nullptr;
    freeNode(n);
    if (!p) return;
    n = p;
  }
}

// Returns the node where the key ends: an existing entry with its data untouched, or a node that
// becomes an entry through setData(). Null means that memory ran out.
RTrie::Node* RTrie::insert(const unsigned char* key, unsigned bits) {
  Bitstring s(key, bits);
  return Node::insert(*this, s);
}

RTrie::Node* RTrie::find(const unsigned char* key, unsigned bits) const {
  Bitstring s(key, bits);
  Node* n = root_;
  while (n) {
    if (s.advanceShared(n) < n->key) return nullptr;
    // The key may end at a node that only branches, which is no entry.
    if (s.remaining() == 0) return n->data ? n : nullptr;
    n = n->child(s.next());
  }
  return nullptr;
}

RTrie::Node* RTrie::lookup(const unsigned char* key, unsigned bits) const {
  Bitstring s(key, bits);
  Node* best = nullptr;
  Node* n = root_;
  while (n) {
    if (s.advanceShared(n) < n->key) break;
    // The last entry passed wins, so of two matching entries of 8 and 16 bits the one of 16 is
    // returned.
    if (n->data) best = n;
    if (s.remaining() == 0) break;
    n = n->child(s.next());
  }
  return best;
}

void RTrie::setData(Node* n, void* data) {
  if (!n) return;  // a failed insert or find
  // Null marks a node as no entry, so storing it erases. n may be freed and must not be used
  // afterwards.
  if (!data) {
    erase(n);
    return;
  }
  n->data = data;
}

void RTrie::erase(Node* n) {
  if (n) n->erase(*this);
}

void RTrie::erase(function_ref<void(Node*)> fn) {
  if (!root_) return;
  Node* cur = root_->data ? root_ : firstPre(root_, nullptr, false);
  while (cur) {
    // This function only calls fn, which may erase cur: next is taken beforehand, and erasing cur
    // frees no other node that has data.
    Node* next = firstPre(cur, nullptr, false);
    fn(cur);
    cur = next;
  }
}

void RTrie::clear(function_ref<void(Node*)> fn) {
  if (!root_) return;
  // Post-order frees a node after everything below it. Its ancestors still exist while fn runs, so
  // fn can call prfx() on it.
  Node* n = deepest(root_);
  while (n) {
    Node* next = nextPost(n);
    if (n->data && fn) fn(n);
    freeNode(n);
    n = next;
  }
  root_ = nullptr;
}

RTrie::iterator RTrie::begin() const {
  // In post-order an entry comes after all longer keys that it is a prefix of.
  return iterator(root_ ? entryFrom(deepest(root_)) : nullptr);
}

RTrie::iterator RTrie::end() const { return iterator(); }

RTrie::iterator& RTrie::iterator::operator++() {
  if (n_) n_ = entryFrom(nextPost(n_));
  return *this;
}

// Adds up the segments to the root for the length, then fills in the bits from the end backwards.
// Bits are set but not cleared, so buf must come zeroed, with at least (len + 7) / 8 bytes.
unsigned RTrie::prfx(const Node* n, unsigned char* buf) {
  unsigned len = 0;
  for (const Node* x = n; x; x = x->parent) len += x->key;
  unsigned end = len;
  for (const Node* x = n; x; x = x->parent) {
    unsigned start = end - x->key;
    for (unsigned i = 0; i < x->key; i++) {
      unsigned b = start + i;
      // Bit 10 goes to byte 1 as 0x20.
      if (x->getBit(i)) buf[b / 8] |= (unsigned char)(0x80u >> (b % 8));
    }
    end = start;
  }
  return len;
}

RTrie::Node* RTrie::parent(const Node* n) {
  Node* p = n->parent;
  while (p && !p->data) p = p->parent;
  return p;
}

void RTrie::children(const Node* n, function_ref<void(Node*)> fn) {
  // kSkip keeps the walk out of each entry it finds, so fn gets only the nearest entries below n.
  subtreeOp(n, [&](Node* e) -> Op {
    fn(e);
    return kSkip;
  });
}

void RTrie::tree(function_ref<void(Node*)> fn) const {
  if (!root_) return;
  // subtree() leaves out its start node, so the root is handled here.
  if (root_->data) fn(root_);
  subtree(root_, fn);
}

void RTrie::subtree(const Node* n, function_ref<void(Node*)> fn) {
  // The next entry is searched from e after fn returns, so fn must not erase e.
  for (Node* e = firstPre(n, n, false); e; e = firstPre(e, n, false)) fn(e);
}

RTrie::Op RTrie::subtreeOp(const Node* n, function_ref<Op(Node*)> fn) {
  Node* e = firstPre(n, n, false);
  while (e) {
    Op op = fn(e);
    if (op == kStop) return kStop;
    e = firstPre(e, n, op == kSkip);
  }
  return kDescend;
}

ostream& operator<<(ostream& os, const RTrie::Node& n) {
  os << '{';
  for (unsigned i = 0; i < n.key; i++) os << (n.getBit(i) ? 'X' : '-');
  os << '}';
  if (n.data) os << '*';
  return os;
}

namespace {

// Draws n and its subtree; indent starts each further line of the subtree.
void draw(ostream& os, const Node* n, const string& indent) {
  os << *n;
  if (!n->left && !n->right) return;
  // The braces, the star and the " - " count as well, so that further lines start under the left
  // child.
  unsigned width = n->key + 2 + (n->data ? 1 : 0);
  os << " - ";
  if (n->left) {
    string below(indent);
    below.push_back(n->right ? '|' : ' ');
    below += string(width + 2, ' ');
    draw(os, n->left, below);
  } else {
    os << "(null)";
  }
  if (n->right) {
    os << '\n' << indent << " \\ ";
    string below(indent);
    below += string(3, ' ');
    draw(os, n->right, below);
  }
}

}  // namespace

void RTrie::dump(ostream& os) const {
  if (!root_) {
    os << "(empty)\n";
    return;
  }
  draw(os, root_, string());
  os << '\n';
}
