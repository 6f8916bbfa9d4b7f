// Intrusive lists: the link lives inside the element and nothing allocates.
//
// seclist_base is a circular doubly linked ring whose head is the base object
// itself; sechlist_base is a null-terminated chain (a hash bucket) of one
// word. A node that is in no list points at itself in both of its words, so
// it can always be unlinked again or linked elsewhere at once.
//
// The typed wrappers turn links back into elements: an element type T
// derives from the node type (or from a distinct tag type derived from it,
// one per list the element can sit in) and the wrapper casts between them.
#pragma once

#include <stddef.h>

#include "core/list.h"

struct seclist_node : list_node_base {
  seclist_node() { next = prev = this; }
  // A copy of an element is in no list.
  seclist_node(const seclist_node&) : seclist_node() {}
  seclist_node& operator=(const seclist_node&) { return *this; }

  bool linked() const { return next != this; }
  // Takes the node out of whatever list holds it and leaves it self-linked;
  // harmless on a node that is in no list.
  void unlink() {
    list_base::unlink(this);
    next = prev = this;
  }
};

class seclist_base : public seclist_node {
 public:
  seclist_base() {}
  seclist_base(const seclist_base&) = delete;
  seclist_base& operator=(const seclist_base&) = delete;

  bool empty() const { return next == this; }
  // Takes every node out, front first, leaving each self-linked. Frees
  // nothing.
  void clear();
  unsigned size() const;
  // Moves [first, last) from any list before pos; nothing when pos equals
  // last. Returns first.
  seclist_node* transfer(seclist_node* pos, seclist_node* first, seclist_node* last) {
    return static_cast<seclist_node*>(list_base::transfer(pos, first, last));
  }

  // Links a node (which must be in no list) before pos.
  static void link(seclist_node* pos, seclist_node* node) { list_base::link(pos, node); }
  void push_back(seclist_node* node) { link(this, node); }
  void push_front(seclist_node* node) { link(static_cast<seclist_node*>(next), node); }
  seclist_node* first() const { return static_cast<seclist_node*>(next); }
  seclist_node* last() const { return static_cast<seclist_node*>(prev); }
  const seclist_node* head() const { return this; }
};

struct sechlist_node {
  sechlist_node* next;
  // The predecessor's next word: the preceding node, or the chain's head
  // word for the first node. Unlinking writes it the same way in both cases.
  sechlist_node** pprev;

  sechlist_node() : next(this), pprev(&next) {}
  sechlist_node(const sechlist_node&) : sechlist_node() {}
  sechlist_node& operator=(const sechlist_node&) { return *this; }

  bool linked() const { return next != this; }
  // Takes the node out of its chain and leaves it self-linked; harmless on a
  // node that is in no chain.
  void unlink() {
    if (!linked()) return;
    *pprev = next;
    if (next) next->pprev = pprev;
    next = this;
    pprev = &next;
  }
};

class sechlist_base {
 public:
  sechlist_base() : first_(nullptr) {}
  sechlist_base(const sechlist_base&) = delete;
  sechlist_base& operator=(const sechlist_base&) = delete;

  bool empty() const { return !first_; }
  sechlist_node* first() const { return first_; }
  // Takes every node out from the front, leaving each self-linked.
  void clear();
  unsigned size() const;
  // Chains cannot splice: stops the process.
  void transfer(sechlist_node* pos, sechlist_node* first, sechlist_node* last);

  // Links a node (which must be in no chain) at the front.
  void push_front(sechlist_node* node) {
    node->next = first_;
    node->pprev = &first_;
    if (first_) first_->pprev = &node->next;
    first_ = node;
  }
  // Links a node (which must be in no chain) right after pos.
  static void link_after(sechlist_node* pos, sechlist_node* node) {
    node->next = pos->next;
    node->pprev = &pos->next;
    if (pos->next) pos->next->pprev = &node->next;
    pos->next = node;
  }

 private:
  sechlist_node* first_;
};

// seclist of elements T that derive from the link type Node.
template <class T, class Node = seclist_node>
class seclist : public seclist_base {
  template <class V>
  class iter {
   public:
    explicit iter(list_node_base* n) : n_(n) {}
    V& operator*() const { return *elem(n_); }
    V* operator->() const { return elem(n_); }
    iter& operator++() {
      n_ = n_->next;
      return *this;
    }
    iter& operator--() {
      n_ = n_->prev;
      return *this;
    }
    bool operator==(const iter& o) const { return n_ == o.n_; }
    bool operator!=(const iter& o) const { return n_ != o.n_; }

   private:
    list_node_base* n_;
  };

 public:
  typedef iter<T> iterator;
  typedef iter<const T> const_iterator;

  static T* elem(list_node_base* n) { return static_cast<T*>(static_cast<Node*>(static_cast<seclist_node*>(n))); }
  static seclist_node* link_of(T* e) { return static_cast<Node*>(e); }

  iterator begin() { return iterator(next); }
  iterator end() { return iterator(this); }
  const_iterator begin() const { return const_iterator(next); }
  const_iterator end() const { return const_iterator(const_cast<seclist*>(this)); }

  T& front() { return *elem(next); }
  T& back() { return *elem(prev); }
  void push_back(T* e) { seclist_base::push_back(link_of(e)); }
  void push_front(T* e) { seclist_base::push_front(link_of(e)); }
  void insert(iterator pos, T* e) { link(link_of(&*pos), link_of(e)); }
  static void remove(T* e) { link_of(e)->unlink(); }
};

// sechlist of elements T that derive from the link type Node.
template <class T, class Node = sechlist_node>
class sechlist : public sechlist_base {
 public:
  static T* elem(sechlist_node* n) { return static_cast<T*>(static_cast<Node*>(n)); }
  static sechlist_node* link_of(T* e) { return static_cast<Node*>(e); }

  T* front() const { return first() ? elem(first()) : nullptr; }
  static T* next_of(T* e) {
    sechlist_node* n = link_of(e)->next;
    return n ? elem(n) : nullptr;
  }
  void push_front(T* e) { sechlist_base::push_front(link_of(e)); }
  static void remove(T* e) { link_of(e)->unlink(); }
};
