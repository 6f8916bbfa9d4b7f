// range<T>: a pair of iterators (pointers as a rule), first to last.
#pragma once

template <class T>
struct range {
  T first, last;
  unsigned size() const { return unsigned(last - first); }
  bool empty() const { return first == last; }
  T begin() const { return first; }
  T end() const { return last; }
};
