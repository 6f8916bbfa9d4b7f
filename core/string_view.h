// Non-owning text views and the byte search functions that string and
// string_view share.
//
// Every search function takes (data, length, needle or set or byte, start
// position, needle or set length) and returns the index found as an int, or
// -1. Backward searches clamp the start position to the last place where a
// match can begin, so npos means "from the end".
#pragma once

#include <stddef.h>
#include <string.h>

// "To the end" wherever a position or a length is clamped; -1 as an int.
static const unsigned npos = 0xFFFFFFFFu;

int __str_find(const char* data, unsigned len, char c, unsigned pos);
int __str_find(const char* data, unsigned len, const char* needle, unsigned pos, unsigned needleLen);
int __str_rfind(const char* data, unsigned len, char c, unsigned pos);
int __str_rfind(const char* data, unsigned len, const char* needle, unsigned pos, unsigned needleLen);
int __str_find_first_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen);
int __str_find_last_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen);
int __str_find_first_not_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen);
int __str_find_first_not_of(const char* data, unsigned len, char c, unsigned pos);
int __str_find_last_not_of(const char* data, unsigned len, const char* set, unsigned pos, unsigned setLen);
int __str_find_last_not_of(const char* data, unsigned len, char c, unsigned pos);

// First occurrence of [nfirst, nlast) inside [first, last); last when there is
// none, first for an empty needle.
const char* __search_substring(const char* first, const char* last, const char* nfirst,
                               const char* nlast);

class string_view;

// The search members of string and string_view, written once over the
// derived type's data() and size().
template <class Text>
class string_searches {
 public:
  int find(char c, unsigned pos = 0) const { return __str_find(d(), n(), c, pos); }
  int find(const char* s, unsigned pos, unsigned len) const { return __str_find(d(), n(), s, pos, len); }
  inline int find(string_view s, unsigned pos = 0) const;
  int find(const char* s, unsigned pos = 0) const { return __str_find(d(), n(), s, pos, unsigned(strlen(s))); }

  int rfind(char c, unsigned pos = npos) const { return __str_rfind(d(), n(), c, pos); }
  int rfind(const char* s, unsigned pos, unsigned len) const { return __str_rfind(d(), n(), s, pos, len); }
  inline int rfind(string_view s, unsigned pos = npos) const;
  int rfind(const char* s, unsigned pos = npos) const {
    return __str_rfind(d(), n(), s, pos, unsigned(strlen(s)));
  }

  int find_first_of(char c, unsigned pos = 0) const { return __str_find(d(), n(), c, pos); }
  int find_first_of(const char* set, unsigned pos, unsigned len) const {
    return __str_find_first_of(d(), n(), set, pos, len);
  }
  inline int find_first_of(string_view set, unsigned pos = 0) const;
  int find_first_of(const char* set, unsigned pos = 0) const {
    return __str_find_first_of(d(), n(), set, pos, unsigned(strlen(set)));
  }

  int find_last_of(char c, unsigned pos = npos) const { return __str_rfind(d(), n(), c, pos); }
  int find_last_of(const char* set, unsigned pos, unsigned len) const {
    return __str_find_last_of(d(), n(), set, pos, len);
  }
  inline int find_last_of(string_view set, unsigned pos = npos) const;
  int find_last_of(const char* set, unsigned pos = npos) const {
    return __str_find_last_of(d(), n(), set, pos, unsigned(strlen(set)));
  }

  int find_first_not_of(char c, unsigned pos = 0) const { return __str_find_first_not_of(d(), n(), c, pos); }
  int find_first_not_of(const char* set, unsigned pos, unsigned len) const {
    return __str_find_first_not_of(d(), n(), set, pos, len);
  }
  inline int find_first_not_of(string_view set, unsigned pos = 0) const;
  int find_first_not_of(const char* set, unsigned pos = 0) const {
    return __str_find_first_not_of(d(), n(), set, pos, unsigned(strlen(set)));
  }

  int find_last_not_of(char c, unsigned pos = npos) const { return __str_find_last_not_of(d(), n(), c, pos); }
  int find_last_not_of(const char* set, unsigned pos, unsigned len) const {
    return __str_find_last_not_of(d(), n(), set, pos, len);
  }
  inline int find_last_not_of(string_view set, unsigned pos = npos) const;
  int find_last_not_of(const char* set, unsigned pos = npos) const {
    return __str_find_last_not_of(d(), n(), set, pos, unsigned(strlen(set)));
  }

 private:
  const char* d() const { return static_cast<const Text*>(this)->data(); }
  unsigned n() const { return static_cast<const Text*>(this)->size(); }
};

// A pointer and a length, passed by value, never owning. A default-made view
// has a null data pointer (next_split relies on that to mean "no piece yet").
class string_view : public string_searches<string_view> {
 public:
  static const unsigned npos = ::npos;

  constexpr string_view() : m_data(nullptr), m_len(0) {}
  constexpr string_view(const char* p, unsigned n) : m_data(p), m_len(n) {}
  string_view(const char* text) : m_data(text), m_len(text ? unsigned(strlen(text)) : 0) {}

  const char* data() const { return m_data; }
  unsigned size() const { return m_len; }
  unsigned length() const { return m_len; }
  bool empty() const { return m_len == 0; }
  const char* begin() const { return m_data; }
  const char* end() const { return m_data + m_len; }
  char operator[](unsigned i) const { return m_data[i]; }
  char front() const { return m_data[0]; }
  char back() const { return m_data[m_len - 1]; }

  // The bytes [pos, pos + min(n, size - pos)); a pos beyond the end gives an
  // empty view at the end.
  string_view substr(unsigned pos, unsigned n = npos) const {
    if (pos > m_len) pos = m_len;
    unsigned rest = m_len - pos;
    return string_view(m_data + pos, n < rest ? n : rest);
  }

  // -1, 0 or 1, comparing bytes as signed characters, then lengths.
  int compare(string_view other) const;

 private:
  const char* m_data;
  unsigned m_len;
};

template <class Text>
inline int string_searches<Text>::find(string_view s, unsigned pos) const {
  return __str_find(d(), n(), s.data(), pos, s.size());
}
template <class Text>
inline int string_searches<Text>::rfind(string_view s, unsigned pos) const {
  return __str_rfind(d(), n(), s.data(), pos, s.size());
}
template <class Text>
inline int string_searches<Text>::find_first_of(string_view set, unsigned pos) const {
  return __str_find_first_of(d(), n(), set.data(), pos, set.size());
}
template <class Text>
inline int string_searches<Text>::find_last_of(string_view set, unsigned pos) const {
  return __str_find_last_of(d(), n(), set.data(), pos, set.size());
}
template <class Text>
inline int string_searches<Text>::find_first_not_of(string_view set, unsigned pos) const {
  return __str_find_first_not_of(d(), n(), set.data(), pos, set.size());
}
template <class Text>
inline int string_searches<Text>::find_last_not_of(string_view set, unsigned pos) const {
  return __str_find_last_not_of(d(), n(), set.data(), pos, set.size());
}

inline bool operator==(string_view a, string_view b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator!=(string_view a, string_view b) { return !(a == b); }
inline bool operator<(string_view a, string_view b) { return a.compare(b) < 0; }
inline bool operator>(string_view a, string_view b) { return a.compare(b) > 0; }
inline bool operator<=(string_view a, string_view b) { return a.compare(b) <= 0; }
inline bool operator>=(string_view a, string_view b) { return a.compare(b) >= 0; }

// Advances cur to the next piece of text between separators; false when no
// piece is left. Start with a default-made cur. Two adjacent separators give
// an empty piece; an empty text and a trailing separator give none.
bool next_split(string_view text, string_view sep, string_view& cur);
