// Small text helpers over core strings.
#pragma once

#include <string.h>

#include "core/string.h"

namespace fetch {

// Index of the first `c` at or after `pos`, -1 when none.
inline int findChar(const string& s, char c, unsigned pos = 0) {
  for (unsigned i = pos; i < s.size(); ++i)
    if (s[i] == c) return int(i);
  return -1;
}

// Index of the last `c`, -1 when none.
inline int rfindChar(const string& s, char c) {
  for (unsigned i = s.size(); i > 0; --i)
    if (s[i - 1] == c) return int(i - 1);
  return -1;
}

inline bool startsWith(const string& s, const char* head) {
  unsigned n = unsigned(strlen(head));
  return s.size() >= n && memcmp(s.data(), head, n) == 0;
}

}  // namespace fetch
