// Intrusive red-black tree: the tree_node_base links live inside the
// elements and nothing allocates.
//
// A node in no tree has three zero words; a linked node always has a parent
// (the root's parent is the header). Operations take the ordering as a
// callback on two nodes (true when the first orders before the second);
// searches take a probe node whose key part holds the key sought. Iteration
// uses tree_iterator_base.
#pragma once

#include <stddef.h>

#include "core/tree.h"

class sectree_base {
 public:
  typedef bool (*less_fn)(tree_node_base* a, tree_node_base* b);

  sectree_base();
  sectree_base(const sectree_base&) = delete;
  sectree_base& operator=(const sectree_base&) = delete;

  static bool is_linked(const tree_node_base* n) { return n->parent_word != 0; }

  // (node, true) once linked, or (the equal node, false) with the given node
  // left unlinked. A node already linked (in this tree) is taken out first,
  // so a node whose key changed moves to its new place.
  pair<tree_node_base*, bool> insert_unique(less_fn less, tree_node_base* node);
  // Links the node after every equal node (taking it out first if linked).
  tree_node_base* insert_equal(less_fn less, tree_node_base* node);
  tree_node_base* insert_node(less_fn less, tree_node_base* x, tree_node_base* y, tree_node_base* z);
  // Unlinks the node, zeroes its three words and returns it.
  tree_node_base* erase(tree_iterator_base it);
  // Zeroes every node's words and empties the tree.
  void clear();
  static void erase_tree(tree_node_base* subtree);
  void swap(sectree_base& other);

  tree_node_base* lower_bound(less_fn less, tree_node_base* probe) const;
  tree_node_base* upper_bound(less_fn less, tree_node_base* probe) const;
  unsigned count(less_fn less, tree_node_base* probe) const;

  unsigned size() const { return count_; }
  bool empty() const { return count_ == 0; }
  tree_node_base* header() const { return const_cast<tree_node_base*>(&header_); }
  tree_node_base* root() const { return header_.parent(); }
  tree_node_base* leftmost() const { return header_.left; }
  tree_node_base* rightmost() const { return header_.right; }

  // The tree whose header this is (the header is the first member).
  static sectree_base* from_header(tree_node_base* h) { return reinterpret_cast<sectree_base*>(h); }

 private:
  tree_node_base header_;
  unsigned count_;
};

// A tree link that can take itself out of whatever tree holds it.
struct secmap_node : tree_node_base {
  secmap_node() { parent_word = 0, left = right = nullptr; }
  // A copy of an element is in no tree.
  secmap_node(const secmap_node&) : secmap_node() {}
  secmap_node& operator=(const secmap_node&) { return *this; }

  bool linked() const { return parent_word != 0; }
  // Erases the node from its tree, found by climbing to the header; in every
  // case leaves the three words zero.
  void unlink();
};

template <class T>
struct sec_default_less {
  bool operator()(const T& a, const T& b) const { return a < b; }
};

// Ordered intrusive tree of elements T that derive from the link type Node
// (secmap_node, or a tag type derived from it, one per tree). Less orders two
// elements.
template <class T, class Node = secmap_node, class Less = sec_default_less<T>>
class sectree : public sectree_base {
 public:
  class iterator : public tree_iterator_base {
   public:
    explicit iterator(tree_node_base* n) : tree_iterator_base(n) {}
    T& operator*() const { return *elem(node); }
    T* operator->() const { return elem(node); }
    iterator& operator++() {
      incr();
      return *this;
    }
    iterator& operator--() {
      decr();
      return *this;
    }
  };

  static T* elem(tree_node_base* n) { return static_cast<T*>(static_cast<Node*>(n)); }
  static tree_node_base* link_of(const T* e) { return static_cast<Node*>(const_cast<T*>(e)); }

  iterator begin() const { return iterator(leftmost()); }
  iterator end() const { return iterator(header()); }

  pair<T*, bool> insert_unique(T* e) {
    pair<tree_node_base*, bool> r = sectree_base::insert_unique(&less_nodes, link_of(e));
    return pair<T*, bool>(elem(r.first), r.second);
  }
  T* insert_equal(T* e) { return elem(sectree_base::insert_equal(&less_nodes, link_of(e))); }
  void erase(T* e) { sectree_base::erase(tree_iterator_base(link_of(e))); }

  // Searches with a probe element whose key part holds the key sought.
  iterator lower_bound(const T& probe) const { return iterator(sectree_base::lower_bound(&less_nodes, link_of(&probe))); }
  iterator upper_bound(const T& probe) const { return iterator(sectree_base::upper_bound(&less_nodes, link_of(&probe))); }
  unsigned count(const T& probe) const { return sectree_base::count(&less_nodes, link_of(&probe)); }
  T* find(const T& probe) const {
    tree_node_base* n = sectree_base::lower_bound(&less_nodes, link_of(&probe));
    if (n == header() || Less()(probe, *elem(n))) return nullptr;
    return elem(n);
  }

 private:
  static bool less_nodes(tree_node_base* a, tree_node_base* b) { return Less()(*elem(a), *elem(b)); }
};
