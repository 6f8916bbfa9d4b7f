// The ordered container: tree_base, an untyped red-black tree, and the typed
// map and set templates over it.
//
// The tree never touches element data. It finds each node's key at a fixed
// offset, orders keys with a comparison callback (context, key A, key B), and
// leaves making, cloning and destroying nodes to per-type node functions.
// Rebalancing relinks nodes and never moves element data, so pointers and
// iterators to a node stay valid until that node is erased.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "core/utility.h"

// Three link words. The parent word carries the colour in bit 0 (1 = red)
// and a bit that belongs to the node's owner in bit 1; no tree operation
// changes bit 1.
struct tree_node_base {
  uintptr_t parent_word;
  tree_node_base* left;
  tree_node_base* right;

  static constexpr uintptr_t kRed = 1;
  static constexpr uintptr_t kFlags = 3;

  tree_node_base* parent() const { return reinterpret_cast<tree_node_base*>(parent_word & ~kFlags); }
  void set_parent(tree_node_base* p) { parent_word = uintptr_t(p) | (parent_word & kFlags); }
  bool is_red() const { return parent_word & kRed; }
  void set_red() { parent_word |= kRed; }
  void set_black() { parent_word &= ~kRed; }
  void set_colour_of(const tree_node_base* o) { parent_word = (parent_word & ~kRed) | (o->parent_word & kRed); }
};

// One node pointer; a tree's header is its end position.
struct tree_iterator_base {
  tree_node_base* node;

  tree_iterator_base() : node(nullptr) {}
  tree_iterator_base(tree_node_base* n) : node(n) {}

  // In-order successor; from the rightmost node to the header. Inline: it is
  // the whole cost of walking a tree.
  void incr() {
    tree_node_base* x = node;
    if (x->right) {
      x = x->right;
      while (x->left) x = x->left;
    } else {
      tree_node_base* y = x->parent();
      while (x == y->right) {
        x = y;
        y = y->parent();
      }
      // When the climb started at the rightmost node and the root has no right
      // child, x ends on the header and y on the root: x is then the answer.
      if (x->right != y) x = y;
    }
    node = x;
  }
  // In-order predecessor; from the header to the rightmost node.
  void decr();

  bool operator==(const tree_iterator_base& o) const { return node == o.node; }
  bool operator!=(const tree_iterator_base& o) const { return node != o.node; }
};

// Red-black linking shared by tree_base and the intrusive sectree_base.
// `header` is the tree's header node: its parent word holds the root.
namespace tree_algo {
// Links z as the left (insertLeft) or right child of p and rebalances.
void link_and_rebalance(bool insertLeft, tree_node_base* z, tree_node_base* p, tree_node_base* header);
// Unlinks z and rebalances; leftmost and rightmost are kept up to date.
void unlink_and_rebalance(tree_node_base* z, tree_node_base* header);
// Resets a header to the empty state (no root, leftmost = rightmost = itself).
void reset_header(tree_node_base* header);
// Exchanges the contents of two headers and repoints what referred to them.
void swap_headers(tree_node_base* a, tree_node_base* b);
}  // namespace tree_algo

class tree_base {
 public:
  typedef bool (*less_fn)(void* ctx, void* a, void* b);
  typedef tree_node_base* (*make_fn)(void* value);
  typedef tree_node_base* (*clone_fn)(tree_node_base* src);
  typedef void (*destroy_fn)(tree_node_base* node);

  tree_base(less_fn less, unsigned keyOffset, void* ctx);

  tree_base(const tree_base&) = delete;
  tree_base& operator=(const tree_base&) = delete;

  // (existing node, false) when an equal key is present; otherwise the node
  // that make(value) built, linked in, and true. make runs only on insert.
  pair<tree_node_base*, bool> insert_unique(void* value, make_fn make);
  tree_node_base* insert_unique(tree_iterator_base hint, void* value, make_fn make);
  // Places the new node after every node with an equal key.
  tree_node_base* insert_equal(void* value, make_fn make);
  tree_node_base* insert_equal(tree_iterator_base hint, void* value, make_fn make);
  // Links z below y: left when y is the header, when x is not null, or when
  // z's key orders before y's; otherwise right. Rebalances; returns z.
  tree_node_base* insert_node(tree_node_base* x, tree_node_base* y, tree_node_base* z);

  void erase(tree_iterator_base it, destroy_fn destroy);
  tree_iterator_base erase(tree_iterator_base first, tree_iterator_base last, destroy_fn destroy);
  // Erases the first node with an equal key; returns 1, or 0 when none.
  unsigned erase(void* key, destroy_fn destroy);
  void clear(destroy_fn destroy);
  // Destroys a whole subtree without rebalancing.
  static void erase(tree_node_base* subtree, destroy_fn destroy);

  tree_node_base* lower_bound(void* key) const;
  tree_node_base* upper_bound(void* key) const;
  tree_node_base* find(void* key) const;
  unsigned count(void* key) const;

  tree_node_base* copy(tree_node_base* src, tree_node_base* parent, clone_fn clone);
  // Copies other into this empty tree.
  void copy_over(const tree_base& other, clone_fn clone);
  void assign(const tree_base& other, clone_fn clone, destroy_fn destroy);
  // Exchanges the contents; both trees must order alike.
  void swap(tree_base& other);

  unsigned size() const { return count_; }
  bool empty() const { return count_ == 0; }
  tree_node_base* root() const { return header_.parent(); }
  tree_node_base* leftmost() const { return header_.left; }
  tree_node_base* rightmost() const { return header_.right; }
  tree_node_base* header() const { return const_cast<tree_node_base*>(&header_); }

 protected:
  void* key(tree_node_base* n) const { return reinterpret_cast<char*>(n) + keyOffset_; }
  bool less(void* a, void* b) const { return less_(ctx_, a, b); }

  unsigned count_;
  tree_node_base header_;
  less_fn less_;
  unsigned keyOffset_;
  void* ctx_;
};

// Typed nodes are {three link words, element}; the element starts at the
// first offset after the links that suits its alignment.
template <class E>
struct tree_node_layout {
  static constexpr size_t kOffset =
      (sizeof(tree_node_base) + alignof(E) - 1) / alignof(E) * alignof(E);
  static E* elem(tree_node_base* n) { return reinterpret_cast<E*>(reinterpret_cast<char*>(n) + kOffset); }
  static tree_node_base* alloc() {
    tree_node_base* n = static_cast<tree_node_base*>(mallocOrAbort(kOffset + sizeof(E), "tree node out of memory"));
    n->parent_word = 0;
    n->left = n->right = nullptr;
    return n;
  }
};

template <class K>
bool tree_key_less(void*, void* a, void* b) {
  return *static_cast<const K*>(a) < *static_cast<const K*>(b);
}

// Node functions of map<K, V>: the element is pair<const K, V>.
template <class K, class V>
tree_node_base* map_node_move_constr(void* value) {
  typedef tree_node_layout<pair<const K, V>> L;
  pair<K, V>* src = static_cast<pair<K, V>*>(value);
  tree_node_base* n = L::alloc();
  new (L::elem(n)) pair<const K, V>(std::move(src->first), std::move(src->second));
  return n;
}
template <class K, class V>
tree_node_base* map_node_clone(tree_node_base* src) {
  typedef tree_node_layout<pair<const K, V>> L;
  tree_node_base* n = L::alloc();
  n->parent_word = src->parent_word;
  n->left = src->left;
  n->right = src->right;
  new (L::elem(n)) pair<const K, V>(*L::elem(src));
  return n;
}
template <class K, class V>
void map_node_destr(tree_node_base* n) {
  typedef tree_node_layout<pair<const K, V>> L;
  L::elem(n)->~pair<const K, V>();
  free(n);
}

// Node functions of set<T>.
template <class T>
tree_node_base* set_node_constr(void* value) {
  typedef tree_node_layout<T> L;
  tree_node_base* n = L::alloc();
  new (L::elem(n)) T(*static_cast<const T*>(value));
  return n;
}
template <class T>
tree_node_base* set_node_clone(tree_node_base* src) {
  typedef tree_node_layout<T> L;
  tree_node_base* n = L::alloc();
  n->parent_word = src->parent_word;
  n->left = src->left;
  n->right = src->right;
  new (L::elem(n)) T(*L::elem(src));
  return n;
}
template <class T>
void set_node_destr(tree_node_base* n) {
  tree_node_layout<T>::elem(n)->~T();
  free(n);
}

// Bidirectional iterator over the elements E of a typed tree.
template <class E, class Ref>
class tree_iterator : public tree_iterator_base {
  typedef tree_node_layout<E> L;

 public:
  tree_iterator() {}
  explicit tree_iterator(tree_node_base* n) : tree_iterator_base(n) {}
  template <class R2>
  tree_iterator(const tree_iterator<E, R2>& o) : tree_iterator_base(o.node) {}

  Ref& operator*() const { return *L::elem(node); }
  Ref* operator->() const { return L::elem(node); }
  tree_iterator& operator++() {
    incr();
    return *this;
  }
  tree_iterator operator++(int) {
    tree_iterator t = *this;
    incr();
    return t;
  }
  tree_iterator& operator--() {
    decr();
    return *this;
  }
  tree_iterator operator--(int) {
    tree_iterator t = *this;
    decr();
    return t;
  }
};

template <class K, class V>
class map : public tree_base {
  typedef pair<const K, V> elem_type;
  typedef tree_node_layout<elem_type> L;

 public:
  typedef K key_type;
  typedef V mapped_type;
  typedef elem_type value_type;
  typedef tree_iterator<elem_type, elem_type> iterator;
  typedef tree_iterator<elem_type, const elem_type> const_iterator;

  map() : tree_base(&tree_key_less<K>, unsigned(L::kOffset), nullptr) {}
  map(std::initializer_list<pair<K, V>> il) : map() {
    for (const pair<K, V>& v : il) insert(v);
  }
  map(const map& other) : map() { copy_over(other, &map_node_clone<K, V>); }
  map(map&& other) : map() { swap(other); }
  ~map() { tree_base::clear(&map_node_destr<K, V>); }

  map& operator=(const map& other) {
    assign(other, &map_node_clone<K, V>, &map_node_destr<K, V>);
    return *this;
  }
  map& operator=(map&& other) {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }

  iterator begin() { return iterator(header_.left); }
  iterator end() { return iterator(&header_); }
  const_iterator begin() const { return const_iterator(header_.left); }
  const_iterator end() const { return const_iterator(header()); }

  pair<iterator, bool> insert(pair<K, V>&& v) {
    pair<tree_node_base*, bool> r = insert_unique(&v, &map_node_move_constr<K, V>);
    return pair<iterator, bool>(iterator(r.first), r.second);
  }
  pair<iterator, bool> insert(const pair<K, V>& v) {
    iterator it = lower_bound(v.first);
    if (it != end() && !(v.first < it->first)) return pair<iterator, bool>(it, false);
    pair<K, V> tmp(v);
    return pair<iterator, bool>(iterator(insert_unique(it, &tmp, &map_node_move_constr<K, V>)), true);
  }
  iterator insert(const_iterator hint, pair<K, V>&& v) {
    return iterator(insert_unique(hint, &v, &map_node_move_constr<K, V>));
  }

  V& operator[](const K& k) {
    iterator it = lower_bound(k);
    if (it == end() || k < it->first) {
      pair<K, V> tmp(k, V());
      it = iterator(insert_unique(it, &tmp, &map_node_move_constr<K, V>));
    }
    return it->second;
  }

  iterator find(const K& k) { return iterator(find_node(k)); }
  const_iterator find(const K& k) const { return const_iterator(find_node(k)); }
  iterator lower_bound(const K& k) { return iterator(lower_node(k)); }
  const_iterator lower_bound(const K& k) const { return const_iterator(lower_node(k)); }
  iterator upper_bound(const K& k) { return iterator(tree_base::upper_bound(kp(k))); }
  const_iterator upper_bound(const K& k) const { return const_iterator(tree_base::upper_bound(kp(k))); }
  size_t count(const K& k) const { return tree_base::count(kp(k)); }

  iterator erase(const_iterator it) {
    iterator next(it.node);
    ++next;
    tree_base::erase(tree_iterator_base(it.node), &map_node_destr<K, V>);
    return next;
  }
  iterator erase(const_iterator first, const_iterator last) {
    return iterator(tree_base::erase(tree_iterator_base(first.node), tree_iterator_base(last.node),
                                     &map_node_destr<K, V>)
                        .node);
  }
  size_t erase(const K& k) { return tree_base::erase(kp(k), &map_node_destr<K, V>); }
  void clear() { tree_base::clear(&map_node_destr<K, V>); }
  void swap(map& other) { tree_base::swap(other); }

 private:
  static void* kp(const K& k) { return const_cast<K*>(&k); }
  // Lookups walk the tree with the key's own operator< inlined, the same order
  // as the comparison callback that insertions use.
  tree_node_base* lower_node(const K& k) const {
    tree_node_base* y = header();
    for (tree_node_base* x = root(); x;) {
      if (!(L::elem(x)->first < k)) {
        y = x;
        x = x->left;
      } else {
        x = x->right;
      }
    }
    return y;
  }
  tree_node_base* find_node(const K& k) const {
    tree_node_base* j = lower_node(k);
    return (j == header() || k < L::elem(j)->first) ? header() : j;
  }
};

template <class T>
class set : public tree_base {
  typedef tree_node_layout<T> L;

 public:
  typedef T key_type;
  typedef T value_type;
  typedef tree_iterator<T, const T> iterator;
  typedef iterator const_iterator;

  set() : tree_base(&tree_key_less<T>, unsigned(L::kOffset), nullptr) {}
  set(std::initializer_list<T> il) : set() {
    for (const T& v : il) insert(v);
  }
  set(const set& other) : set() { copy_over(other, &set_node_clone<T>); }
  set(set&& other) : set() { swap(other); }
  ~set() { tree_base::clear(&set_node_destr<T>); }

  set& operator=(const set& other) {
    assign(other, &set_node_clone<T>, &set_node_destr<T>);
    return *this;
  }
  set& operator=(set&& other) {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }

  iterator begin() const { return iterator(header_.left); }
  iterator end() const { return iterator(header()); }

  pair<iterator, bool> insert(const T& v) {
    pair<tree_node_base*, bool> r = insert_unique(vp(v), &set_node_constr<T>);
    return pair<iterator, bool>(iterator(r.first), r.second);
  }
  iterator insert(iterator hint, const T& v) { return iterator(insert_unique(hint, vp(v), &set_node_constr<T>)); }

  iterator find(const T& k) const { return iterator(find_node(k)); }
  iterator lower_bound(const T& k) const { return iterator(lower_node(k)); }
  iterator upper_bound(const T& k) const { return iterator(tree_base::upper_bound(vp(k))); }
  size_t count(const T& k) const { return tree_base::count(vp(k)); }

  iterator erase(iterator it) {
    iterator next = it;
    ++next;
    tree_base::erase(tree_iterator_base(it.node), &set_node_destr<T>);
    return next;
  }
  iterator erase(iterator first, iterator last) {
    return iterator(tree_base::erase(tree_iterator_base(first.node), tree_iterator_base(last.node),
                                     &set_node_destr<T>)
                        .node);
  }
  size_t erase(const T& k) { return tree_base::erase(vp(k), &set_node_destr<T>); }
  void clear() { tree_base::clear(&set_node_destr<T>); }
  void swap(set& other) { tree_base::swap(other); }

 private:
  static void* vp(const T& v) { return const_cast<T*>(&v); }
  // Lookups with the element's own operator< inlined (see map).
  tree_node_base* lower_node(const T& k) const {
    tree_node_base* y = header();
    for (tree_node_base* x = root(); x;) {
      if (!(*L::elem(x) < k)) {
        y = x;
        x = x->left;
      } else {
        x = x->right;
      }
    }
    return y;
  }
  tree_node_base* find_node(const T& k) const {
    tree_node_base* j = lower_node(k);
    return (j == header() || k < *L::elem(j)) ? header() : j;
  }
};
