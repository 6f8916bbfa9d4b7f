// vset<T>: a set kept as a sorted vector (small sets, read far more often
// than changed).
#pragma once

#include <algorithm>
#include <initializer_list>

#include "core/vector.h"

template <class T>
class vset {
 public:
  vset() {}
  vset(std::initializer_list<T> il) {
    for (const T& v : il) insert(v);
  }

  // True when v was not there yet.
  bool insert(const T& v) {
    T* at = std::lower_bound(v_.begin(), v_.end(), v);
    if (at != v_.end() && !(v < *at)) return false;
    v_.insert(at, v);
    return true;
  }
  bool contains(const T& v) const {
    const T* at = std::lower_bound(v_.begin(), v_.end(), v);
    return at != v_.end() && !(v < *at);
  }
  bool erase(const T& v) {
    T* at = std::lower_bound(v_.begin(), v_.end(), v);
    if (at == v_.end() || v < *at) return false;
    v_.erase(at);
    return true;
  }
  unsigned size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const T* begin() const { return v_.begin(); }
  const T* end() const { return v_.end(); }

 private:
  vector<T> v_;
};
