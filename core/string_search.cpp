// Byte searches over (data, length) texts and the separator walk.

#include <string.h>

#include "core/string_view.h"

namespace {

// The length test comes first, so an empty set contains no byte and the "not of" searches accept
// the first byte they look at.
bool inSet(const char* set, unsigned setLen, char c) { return setLen && memchr(set, c, setLen); }

// Start of a backward search: the last index, or pos when it is below it.
unsigned lastFrom(unsigned len, unsigned pos) { return pos < len - 1 ? pos : len - 1; }

}  // namespace

// Returns the first match, or last when there is none; an empty needle matches at first.
const char* __search_substring(const char* first, const char* last, const char* nfirst,
                               const char* nlast) {
  size_t nlen = size_t(nlast - nfirst);
  if (nlen == 0) return first;
  size_t len = size_t(last - first);
  // A longer needle must leave here, or stop would fall at or before first.
  if (nlen > len) return last;
  // Candidates are the places where the whole needle still fits.
  const char* stop = last - nlen + 1;
  const char* p = first;
  while (p < stop) {
    // memchr jumps to the next byte equal to the needle's first, so only those places cost a full
    // comparison.
    p = static_cast<const char*>(memchr(p, *nfirst, size_t(stop - p)));
    if (!p) return last;
    if (memcmp(p + 1, nfirst + 1, nlen - 1) == 0) return p;
    ++p;
  }
  return last;
}

int __str_find(const char* data, unsigned len, char c, unsigned pos) {
  if (pos >= len) return -1;
  const void* p = memchr(data + pos, c, len - pos);
  return p ? int(static_cast<const char*>(p) - data) : -1;
}

int __str_find(const char* data, unsigned len, const char* needle, unsigned pos, unsigned needleLen) {
  // Unlike the single-byte search, pos == len passes, so an empty needle is found at the very end.
  if (pos > len) return -1;
  if (needleLen == 0) return int(pos);
  const char* end = data + len;
  const char* p = __search_substring(data + pos, end, needle, needle + needleLen);
  return p == end ? -1 : int(p - data);
}

int __str_rfind(const char* data, unsigned len, char c, unsigned pos) {
  // lastFrom computes len - 1, which would wrap around for an empty text.
  if (len == 0) return -1;
  // The test reads i before the decrement, so index 0 is visited and the unsigned counter still
  // ends the loop.
  for (unsigned i = lastFrom(len, pos) + 1; i-- > 0;)
    if (data[i] == c) return int(i);
  return -1;
}

int __str_rfind(const char* data, unsigned len, const char* needle, unsigned pos, unsigned needleLen) {
  if (needleLen > len) return -1;
  unsigned start = len - needleLen;
  // A match may start at pos but not after it: for "bc" in "abcabc", npos starts at 4 and finds 4,
  // while pos 3 finds 1.
  if (pos < start) start = pos;
  if (needleLen == 0) return int(start);
  for (unsigned i = start + 1; i-- > 0;)
    if (data[i] == needle[0] && memcmp(data + i + 1, needle + 1, needleLen - 1) == 0) return int(i);
  return -1;
}

int __str_find_first_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen) {
  if (setLen == 0) return -1;
  for (unsigned i = pos; i < len; ++i)
    if (memchr(set, data[i], setLen)) return int(i);
  return -1;
}

int __str_find_last_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen) {
  if (len == 0 || setLen == 0) return -1;
  for (unsigned i = lastFrom(len, pos) + 1; i-- > 0;)
    if (memchr(set, data[i], setLen)) return int(i);
  return -1;
}

int __str_find_first_not_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen) {
  for (unsigned i = pos; i < len; ++i)
    if (!inSet(set, setLen, data[i])) return int(i);
  return -1;
}

int __str_find_first_not_of(const char* data, unsigned len, char c, unsigned pos) {
  for (unsigned i = pos; i < len; ++i)
    if (data[i] != c) return int(i);
  return -1;
}

int __str_find_last_not_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen) {
  if (len == 0) return -1;
  for (unsigned i = lastFrom(len, pos) + 1; i-- > 0;)
    if (!inSet(set, setLen, data[i])) return int(i);
  return -1;
}

int __str_find_last_not_of(const char* data, unsigned len, char c, unsigned pos) {
  if (len == 0) return -1;
  for (unsigned i = lastFrom(len, pos) + 1; i-- > 0;)
    if (data[i] != c) return int(i);
  return -1;
}

// cur is the only state of the walk: null data starts it, and each call replaces cur with the next
// piece.
bool next_split(string_view text, string_view sep, string_view& cur) {
  unsigned n = 0;
  if (cur.data()) {
    // A view that does not lie in text gives a huge offset and ends the walk.
    n = unsigned(size_t(cur.data() - text.data()));
    if (n >= text.size()) return false;
    // Steps over the old piece and its separator. With "a,b" and ",", piece "a" gives 0 + 1 + 1 =
    // 2, where "b" starts; "b" then gives 4, past the size of 3.
    n += sep.size() + cur.size();
  }
  // Empty text yields no piece, and neither does the end after a trailing separator.
  if (n >= text.size()) return false;
  // An empty separator matches nowhere, so the rest is one piece and the
  // walk always advances.
  int found = sep.empty() ? -1 : __str_find(text.data(), text.size(), sep.data(), n, sep.size());
  unsigned end = found < 0 ? text.size() : unsigned(found);
  cur = string_view(text.data() + n, end - n);
  return true;
}
