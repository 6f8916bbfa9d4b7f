// Lists: list_base, a circular doubly linked ring of list_node_base links
// around a heap sentinel, and the typed list template over it.
//
// An empty list's sentinel points at itself both ways. The base links and
// unlinks raw nodes; the typed template allocates, constructs, destroys and
// frees its nodes {next, prev, element}.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <initializer_list>
#include <new>
#include <utility>

#include "core/utility.h"

struct list_node_base {
  list_node_base* next;
  list_node_base* prev;
};

// Exchanges next and prev in every node of the ring, sentinel included, which
// reverses the list in place; returns the sentinel.
list_node_base* list_reverse(list_node_base* sentinel);

class list_base {
 public:
  list_base();
  ~list_base();

  list_base(const list_base&) = delete;
  list_base& operator=(const list_base&) = delete;

  // Inserts node before pos.
  static void link(list_node_base* pos, list_node_base* node) {
    node->next = pos;
    node->prev = pos->prev;
    pos->prev->next = node;
    pos->prev = node;
  }
  // Detaches [first, last) and returns last; the detached nodes keep their
  // own links and are not freed.
  static list_node_base* unlink(list_node_base* first, list_node_base* last);
  // Detaches one node and returns the node after it.
  static list_node_base* unlink(list_node_base* node);

  void swap(list_base& other) {
    list_node_base* s = sentinel_;
    sentinel_ = other.sentinel_;
    other.sentinel_ = s;
  }
  unsigned count_nodes() const;
  // Walks n steps from the first node, stopping at the sentinel; returns the
  // node reached and leaves in n the steps that were not taken.
  list_node_base* node_at(unsigned& n) const;
  // Moves [first, last) of this or any other ring before pos; nothing
  // happens when pos equals last. Returns first. The intrusive lists share
  // this splice.
  static list_node_base* transfer(list_node_base* pos, list_node_base* first, list_node_base* last);

  list_node_base* sentinel() const { return sentinel_; }

 protected:
  struct no_sentinel {};
  explicit list_base(no_sentinel) : sentinel_(nullptr) {}

  // A list that handed its sentinel to another by a move has none; it gets
  // a fresh one when something is inserted again.
  void ensure_sentinel();
  // Hands this list's sentinel to `to` (whose own must already be freed).
  void give_sentinel(list_base& to) {
    to.sentinel_ = sentinel_;
    sentinel_ = nullptr;
  }
  void free_sentinel();

  list_node_base* sentinel_;
};

template <class T>
class list : public list_base {
  struct node : list_node_base {
    T value;
    template <class... Args>
    explicit node(Args&&... args) : value(std::forward<Args>(args)...) {}
  };

  template <class V>
  class iter {
   public:
    iter() : n_(nullptr) {}
    explicit iter(list_node_base* n) : n_(n) {}
    template <class W, class = typename std::enable_if<std::is_const<V>::value && !std::is_const<W>::value>::type>
    iter(const iter<W>& o) : n_(o.raw()) {}
    V& operator*() const { return static_cast<node*>(n_)->value; }
    V* operator->() const { return &static_cast<node*>(n_)->value; }
    iter& operator++() {
      n_ = n_->next;
      return *this;
    }
    iter operator++(int) {
      iter t = *this;
      n_ = n_->next;
      return t;
    }
    iter& operator--() {
      n_ = n_->prev;
      return *this;
    }
    iter operator--(int) {
      iter t = *this;
      n_ = n_->prev;
      return t;
    }
    bool operator==(const iter& o) const { return n_ == o.n_; }
    bool operator!=(const iter& o) const { return n_ != o.n_; }
    list_node_base* raw() const { return n_; }

   private:
    list_node_base* n_;
  };

 public:
  typedef T value_type;
  typedef iter<T> iterator;
  typedef iter<const T> const_iterator;

  list() {}
  list(std::initializer_list<T> il) {
    for (const T& v : il) push_back(v);
  }
  list(const list& other) : list_base() {
    for (const T& v : other) push_back(v);
  }
  // Takes the other's sentinel; the source is left without one (empty).
  list(list&& other) : list_base(no_sentinel()) { other.give_sentinel(*this); }
  ~list() { clear(); }

  list& operator=(const list& other) {
    if (this != &other) {
      clear();
      for (const T& v : other) push_back(v);
    }
    return *this;
  }
  list& operator=(list&& other) {
    if (this != &other) {
      clear();
      free_sentinel();
      other.give_sentinel(*this);
    }
    return *this;
  }

  iterator begin() { return iterator(sentinel_ ? sentinel_->next : nullptr); }
  iterator end() { return iterator(sentinel_); }
  const_iterator begin() const { return const_iterator(sentinel_ ? sentinel_->next : nullptr); }
  const_iterator end() const { return const_iterator(sentinel_); }

  bool empty() const { return !sentinel_ || sentinel_->next == sentinel_; }
  size_t size() const { return sentinel_ ? count_nodes() : 0; }

  T& front() { return *begin(); }
  const T& front() const { return *begin(); }
  T& back() { return static_cast<node*>(sentinel_->prev)->value; }
  const T& back() const { return static_cast<node*>(sentinel_->prev)->value; }

  void push_back(const T& v) { emplace(end(), v); }
  void push_back(T&& v) { emplace(end(), std::move(v)); }
  void push_front(const T& v) { emplace(begin(), v); }
  void push_front(T&& v) { emplace(begin(), std::move(v)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return *emplace(end(), std::forward<Args>(args)...);
  }
  void pop_front() { erase(begin()); }
  void pop_back() { erase(iterator(sentinel_->prev)); }

  iterator insert(const_iterator pos, const T& v) { return emplace(pos, v); }
  iterator insert(const_iterator pos, T&& v) { return emplace(pos, std::move(v)); }
  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    list_node_base* at = pos.raw();
    if (!sentinel_) {  // only end() or begin() of a moved-from list: both null
      ensure_sentinel();
      at = sentinel_;
    }
    node* n = new (mallocOrAbort(sizeof(node), "list node out of memory")) node(std::forward<Args>(args)...);
    link(at, n);
    return iterator(n);
  }

  iterator erase(const_iterator pos) {
    list_node_base* n = pos.raw();
    list_node_base* next = unlink(n);
    destroy(n);
    return iterator(next);
  }
  iterator erase(const_iterator first, const_iterator last) {
    list_node_base* n = first.raw();
    list_node_base* l = last.raw();
    while (n != l) {
      list_node_base* next = n->next;
      unlink(n);
      destroy(n);
      n = next;
    }
    return iterator(l);
  }
  void clear() {
    if (!sentinel_) return;
    list_node_base* n = sentinel_->next;
    while (n != sentinel_) {
      list_node_base* next = n->next;
      destroy(n);
      n = next;
    }
    sentinel_->next = sentinel_->prev = sentinel_;
  }

  // Moves [first, last) of `other` (or of this list) before pos.
  void splice(const_iterator pos, list& other, const_iterator first, const_iterator last) {
    (void)other;
    transfer(pos.raw(), first.raw(), last.raw());
  }
  void reverse() {
    if (sentinel_) list_reverse(sentinel_);
  }
  void swap(list& other) { list_base::swap(other); }

 private:
  static void destroy(list_node_base* n) {
    static_cast<node*>(n)->~node();
    free(n);
  }
};
