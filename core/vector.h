// Vectors: the untyped bases compiled into the library and the typed vector
// template over vector_base.
//
// vector_base is two pointers, begin and end; the capacity is the usable size
// of the heap block as sizeOfMemRelated reports it. Blocks come and go through
// reallocRelated and freeRelated. svector_base is one pointer; its block keeps
// the end pointer in the word before the elements and comes straight from
// malloc.
//
// vector<T>::push_back on a full vector doubles the element count (at least
// one element); inserting a range grows to the exact size needed.
#pragma once

#include <stddef.h>
#include <string.h>

#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "core/hooks.h"
#include "core/utility.h"

class vector_base {
 public:
  vector_base() : begin_(nullptr), end_(nullptr) {}
  ~vector_base();

  vector_base(const vector_base&) = delete;
  vector_base& operator=(const vector_base&) = delete;

  // Exchanges the blocks of the two vectors.
  void swap_raw(vector_base& other);
  // Makes the block's usable size at least `bytes`. The element size is
  // not used; it is there for the callers' symmetry with svector_base.
  void reserve_raw(unsigned bytes, unsigned elemSize);
  // Opens room for `count` elements before `pos` and returns the address of
  // the room in the (possibly moved) block; end has already advanced.
  char* insert_raw(char* pos, unsigned count, unsigned elemSize);
  // Moves the tail down over [first, last) and returns first. Runs no
  // destructor and never shrinks the block.
  char* erase_raw(char* first, char* last);

  // Usable bytes of the block (0 without one).
  size_t capacity_raw() const { return sizeOfMemRelated(this, begin_); }
  size_t size_raw() const { return size_t(end_ - begin_); }

 protected:
  // Byte counts beyond 32 bits cannot be represented: treat them as
  // exhausted memory rather than wrapping to a small block.
  static unsigned checked_bytes(size_t bytes) {
    if (bytes > 0xffffffffu) abortWithCause("vector_base::reserve_raw out of memory");
    return unsigned(bytes);
  }
  static size_t round8(size_t bytes) { return (bytes + 7) & ~size_t(7); }

  char* begin_;
  char* end_;
};

class svector_base {
 public:
  svector_base() : data_(nullptr) {}
  ~svector_base();

  svector_base(const svector_base&) = delete;
  svector_base& operator=(const svector_base&) = delete;

  void reserve_raw(unsigned bytes, unsigned elemSize);
  // Like vector_base::insert_raw; inserting nothing into a vector without a
  // block does nothing and returns null.
  char* insert_raw(char* pos, unsigned count, unsigned elemSize);
  // Null on a vector without a block. Erasing everything frees the block and
  // returns null; otherwise moves the tail down and returns first.
  char* erase_raw(char* first, char* last);

  char* begin_raw() const { return data_; }
  char* end_raw() const { return data_ ? end_word() : nullptr; }
  // Usable bytes of the block after the end word (0 without one).
  size_t capacity_raw() const;

 private:
  char*& end_word() const { return reinterpret_cast<char**>(data_)[-1]; }

  char* data_;
};

template <class T>
class vector : public vector_base {
 public:
  typedef T value_type;
  typedef T* iterator;
  typedef const T* const_iterator;
  typedef size_t size_type;

  vector() {}
  vector(std::initializer_list<T> il) { insert(end(), il.begin(), il.end()); }
  vector(const vector& other) : vector_base() { insert(end(), other.begin(), other.end()); }
  vector(vector&& other) : vector_base() { take(other); }
  template <class It, class = typename std::enable_if<!std::is_integral<It>::value>::type>
  vector(It first, It last) {
    insert(end(), first, last);
  }
  ~vector() { destroy(begin(), end()); }

  vector& operator=(const vector& other) {
    if (this != &other) {
      clear();
      insert(end(), other.begin(), other.end());
    }
    return *this;
  }
  vector& operator=(vector&& other) {
    if (this != &other) {
      clear();
      if (begin_) freeRelated(this, begin_);
      begin_ = end_ = nullptr;
      take(other);
    }
    return *this;
  }

  iterator begin() { return reinterpret_cast<T*>(begin_); }
  iterator end() { return reinterpret_cast<T*>(end_); }
  const_iterator begin() const { return reinterpret_cast<const T*>(begin_); }
  const_iterator end() const { return reinterpret_cast<const T*>(end_); }
  T* data() { return begin(); }
  const T* data() const { return begin(); }

  size_t size() const { return size_raw() / sizeof(T); }
  bool empty() const { return begin_ == end_; }
  size_t capacity() const { return capacity_raw() / sizeof(T); }

  T& operator[](size_t i) { return begin()[i]; }
  const T& operator[](size_t i) const { return begin()[i]; }
  T& front() { return *begin(); }
  const T& front() const { return *begin(); }
  T& back() { return end()[-1]; }
  const T& back() const { return end()[-1]; }

  void reserve(size_t n) { grow_to(n * sizeof(T)); }

  void push_back(const T& v) {
    if (size() == capacity()) {
      T tmp(v);  // v may live in this vector's block
      grow_for_push();
      new (end_) T(std::move(tmp));
    } else {
      new (end_) T(v);
    }
    end_ += sizeof(T);
  }
  void push_back(T&& v) {
    if (size() == capacity()) {
      T tmp(std::move(v));
      grow_for_push();
      new (end_) T(std::move(tmp));
    } else {
      new (end_) T(std::move(v));
    }
    end_ += sizeof(T);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      T tmp(std::forward<Args>(args)...);
      grow_for_push();
      new (end_) T(std::move(tmp));
    } else {
      new (end_) T(std::forward<Args>(args)...);
    }
    end_ += sizeof(T);
    return back();
  }
  void pop_back() {
    end_ -= sizeof(T);
    reinterpret_cast<T*>(end_)->~T();
  }

  iterator insert(const_iterator pos, const T& v) {
    T tmp(v);
    T* p = open(const_cast<T*>(pos), 1);
    new (p) T(std::move(tmp));
    return p;
  }
  iterator insert(const_iterator pos, T&& v) {
    T tmp(std::move(v));
    T* p = open(const_cast<T*>(pos), 1);
    new (p) T(std::move(tmp));
    return p;
  }
  // Inserts [first, last) before pos, growing to exactly the size needed;
  // returns where the new elements start (pos itself for an empty range).
  template <class It, class = typename std::enable_if<!std::is_integral<It>::value>::type>
  iterator insert(const_iterator pos, It first, It last) {
    size_t n = distance(first, last);
    if (n == 0) return const_cast<T*>(pos);
    if (aliases(first)) {
      vector tmp(first, last);  // the range would move with our block
      T* p = open(const_cast<T*>(pos), n);
      for (size_t i = 0; i < n; ++i) new (p + i) T(std::move(tmp[i]));
      return p;
    }
    T* p = open(const_cast<T*>(pos), n);
    for (T* q = p; first != last; ++first, ++q) new (q) T(*first);
    return p;
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* f = const_cast<T*>(first);
    T* l = const_cast<T*>(last);
    if (f == l) return f;
    destroy(f, l);
    if (is_relocatable<T>::value) return reinterpret_cast<T*>(erase_raw(reinterpret_cast<char*>(f), reinterpret_cast<char*>(l)));
    T* e = end();
    T* d = f;
    for (T* s = l; s != e; ++s, ++d) relocate_one(d, s);
    end_ = reinterpret_cast<char*>(d);
    return f;
  }

  void clear() {
    destroy(begin(), end());
    end_ = begin_;
  }

  void resize(size_t n) {
    size_t s = size();
    if (n < s) {
      erase(begin() + n, end());
    } else if (n > s) {
      T* p = open(end(), n - s);
      for (size_t i = 0; i < n - s; ++i) new (p + i) T();
    }
  }
  void resize(size_t n, const T& v) {
    size_t s = size();
    if (n < s) {
      erase(begin() + n, end());
    } else if (n > s) {
      T tmp(v);
      T* p = open(end(), n - s);
      for (size_t i = 0; i < n - s; ++i) new (p + i) T(tmp);
    }
  }

  void swap(vector& other) { swap_raw(other); }

 private:
  static void destroy(T* first, T* last) {
    if (!std::is_trivially_destructible<T>::value)
      for (; first != last; ++first) first->~T();
  }
  static void relocate_one(T* dst, T* src) {
    new (dst) T(std::move(*src));
    src->~T();
  }
  template <class It>
  static size_t distance(It first, It last) {
    size_t n = 0;
    for (; first != last; ++first) ++n;
    return n;
  }
  static size_t distance(const T* first, const T* last) { return size_t(last - first); }
  static size_t distance(T* first, T* last) { return size_t(last - first); }
  template <class It>
  bool aliases(const It&) const {
    return false;
  }
  bool aliases(const T* p) const { return p >= begin() && p < end(); }
  bool aliases(T* p) const { return p >= begin() && p < end(); }

  void take(vector& other) {
    assertRelated(this, &other);
    begin_ = other.begin_;
    end_ = other.end_;
    other.begin_ = other.end_ = nullptr;
  }

  void grow_for_push() {
    size_t n = size();
    grow_to(n ? 2 * n * sizeof(T) : sizeof(T));
  }

  // Makes the usable size at least `bytes`.
  void grow_to(size_t bytes) {
    unsigned want = checked_bytes(bytes);
    if (is_relocatable<T>::value) {
      reserve_raw(want, sizeof(T));
      return;
    }
    size_t usable = capacity_raw();
    if (usable >= want) return;
    char* nb = static_cast<char*>(reallocRelated(this, nullptr, round8(want), 0));
    if (!nb) abortWithCause("vector_base::reserve_raw out of memory");
    T* d = reinterpret_cast<T*>(nb);
    for (T* s = begin(); s != end(); ++s, ++d) relocate_one(d, s);
    if (begin_) freeRelated(this, begin_);
    begin_ = nb;
    end_ = reinterpret_cast<char*>(d);
  }

  // Opens room for n elements before pos; returns the room's address.
  T* open(T* pos, size_t n) {
    if (is_relocatable<T>::value)
      return reinterpret_cast<T*>(
          insert_raw(reinterpret_cast<char*>(pos), checked_bytes(n * sizeof(T)) / sizeof(T), sizeof(T)));
    size_t off = size_t(pos - begin());
    size_t s = size();
    grow_to(size_raw() + n * sizeof(T));
    T* b = begin();
    for (size_t i = s; i > off; --i) relocate_one(b + i - 1 + n, b + i - 1);
    end_ += n * sizeof(T);
    return b + off;
  }
};
