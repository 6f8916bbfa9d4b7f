// Small helpers shared by the containers: pair, the relocation trait and a
// checked malloc for nodes and sentinels.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <type_traits>
#include <utility>

#include "core/hooks.h"

template <class A, class B>
struct pair {
  A first;
  B second;

  pair() : first(), second() {}
  pair(const A& a, const B& b) : first(a), second(b) {}
  template <class U, class V>
  pair(U&& a, V&& b) : first(std::forward<U>(a)), second(std::forward<V>(b)) {}
  template <class U, class V>
  pair(const pair<U, V>& o) : first(o.first), second(o.second) {}
  template <class U, class V>
  pair(pair<U, V>&& o) : first(std::move(o.first)), second(std::move(o.second)) {}
  pair(const pair&) = default;
  pair(pair&&) = default;
  pair& operator=(const pair&) = default;
  pair& operator=(pair&&) = default;
};

template <class A, class B>
inline pair<typename std::decay<A>::type, typename std::decay<B>::type> make_pair(A&& a, B&& b) {
  return pair<typename std::decay<A>::type, typename std::decay<B>::type>(std::forward<A>(a),
                                                                          std::forward<B>(b));
}

// True when an object of type T may be moved to another address with a plain
// byte copy, the source then being forgotten without running its destructor.
// vector<T> grows with reallocRelated and shifts elements with memmove only
// for such types; any other type is moved element by element. Types that
// point into themselves (tree headers, intrusive list heads) must never be
// relocated by bytes.
template <class T>
struct is_relocatable : std::is_trivially_copyable<T> {};

template <class A, class B>
struct is_relocatable<pair<A, B>>
    : std::integral_constant<bool, is_relocatable<A>::value && is_relocatable<B>::value> {};

// A string is one pointer to its heap block.
class string;
template <>
struct is_relocatable<string> : std::true_type {};

// malloc for container nodes and sentinels: a null result ends the process
// with the given reason instead of being dereferenced.
inline void* mallocOrAbort(size_t bytes, const char* reason) {
  void* p = malloc(bytes);
  if (!p) abortWithCause(reason);
  return p;
}
