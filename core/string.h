// The system's text and short-binary type.
//
// A string is one pointer to a heap block holding a 32-bit length, the bytes
// and a terminating NUL (NUL bytes inside the text are allowed; the length is
// authoritative). Default-made and moved-from strings point at one shared,
// read-only empty block and cost no allocation until written.
//
// Blocks come from mallocRelated and go back through freeRelated with the
// string as owner. A string built with a known length n gets n + 5 bytes
// rounded up to 8; reserve(n) gets max(n, 15) + 5 rounded up to 8. Growth is
// always to the size needed, never geometric: callers building long texts
// piece by piece reserve first. Running out of memory ends the process.
//
// Positions are unsigned indexes (which must not exceed the length) or
// pointers into the text; counts are clamped to what the text holds.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "core/hooks.h"
#include "core/string_view.h"
#include "core/vector.h"

class string : public string_searches<string> {
 public:
  static const unsigned npos = ::npos;

  string() : m_block(emptyBlock()) {}
  string(unsigned n, char c);
  string(const string& s);
  string(string&& s) : m_block(s.m_block) {
    assertRelated(this, &s);
    s.m_block = emptyBlock();
  }
  string(const string& s, unsigned pos, unsigned n = npos);
  string(const char* p, unsigned n) { rangeInitialize(p, p + n); }
  string(const char* first, const char* last) { rangeInitialize(first, last); }
  string(const char* text);
  explicit string(string_view v) { rangeInitialize(v.begin(), v.end()); }
  ~string() { freeptr(); }

  // Gives the block back (never the shared empty one) and leaves the string
  // empty, so a later destructor or reuse is harmless.
  void freeptr();

  string& operator=(const string& s) { return assign(s); }
  string& operator=(string&& s);
  string& operator=(const char* text) { return assign(text); }

  // Accessors.
  unsigned size() const { return *reinterpret_cast<const uint32_t*>(m_block); }
  unsigned length() const { return size(); }
  bool empty() const { return size() == 0; }
  const char* data() const { return m_block + 4; }
  char* data() { return m_block + 4; }
  const char* c_str() const { return m_block + 4; }
  char* begin() { return data(); }
  char* end() { return data() + size(); }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  char& operator[](unsigned i) { return data()[i]; }
  char operator[](unsigned i) const { return data()[i]; }
  char& front() { return data()[0]; }
  char front() const { return data()[0]; }
  char& back() { return data()[size() - 1]; }
  char back() const { return data()[size() - 1]; }
  operator string_view() const { return string_view(data(), size()); }

  // Usable bytes of the block for text; 0 on the shared empty block.
  unsigned capacity() const;

  string& assign(unsigned n, char c);
  string& assign(const char* first, const char* last) { return assign(first, unsigned(last - first)); }
  string& assign(const string& s) { return assign(s.data(), s.size()); }
  string& assign(const char* p, unsigned n);
  string& assign(const char* text) { return assign(text, unsigned(strlen(text))); }
  string& assign(const string& s, unsigned pos, unsigned n);

  string& append(unsigned n, char c);
  string& append(const char* first, const char* last) { return append(first, unsigned(last - first)); }
  string& append(const string& s) { return append(s.data(), s.size()); }
  string& append(const char* p, unsigned n);
  string& append(const char* text) { return append(text, unsigned(strlen(text))); }
  string& append(const string& s, unsigned pos, unsigned n);

  void push_back(char c);
  string& operator+=(const string& s) { return append(s); }
  string& operator+=(const char* text) { return append(text); }
  string& operator+=(string_view v) { return append(v.data(), v.size()); }
  string& operator+=(char c) {
    push_back(c);
    return *this;
  }

  string& insert(char* p, unsigned n, char c) { return insert(unsigned(p - data()), n, c); }
  string& insert(unsigned pos, unsigned n, char c) { return replace(pos, 0, n, c); }
  string& insert(char* p, const char* first, const char* last) {
    return splice(unsigned(p - data()), 0, first, unsigned(last - first));
  }
  string& insert(unsigned pos, const string& s) { return splice(pos, 0, s.data(), s.size()); }
  string& insert(unsigned pos, const string& s, unsigned subpos, unsigned n) {
    return splice(pos, 0, s.data() + subpos, n);
  }
  string& insert(unsigned pos, const char* p, unsigned n) { return splice(pos, 0, p, n); }
  string& insert(unsigned pos, const char* text) { return splice(pos, 0, text, unsigned(strlen(text))); }

  string& erase(char* p) { return erase(unsigned(p - data()), 1); }
  string& erase(const char* first, const char* last) {
    return erase(unsigned(first - data()), unsigned(last - first));
  }
  string& erase(unsigned pos = 0, unsigned n = npos);

  string& replace(unsigned pos, unsigned n, unsigned count, char c);
  string& replace(unsigned pos, unsigned n, const string& s) { return splice(pos, clampLen(pos, n), s.data(), s.size()); }
  string& replace(unsigned pos, unsigned n, const string& s, unsigned pos2, unsigned len2);
  string& replace(unsigned pos, unsigned n, const char* p, unsigned len) {
    return splice(pos, clampLen(pos, n), p, len);
  }
  string& replace(unsigned pos, unsigned n, const char* text) {
    return splice(pos, clampLen(pos, n), text, unsigned(strlen(text)));
  }
  string& replace(char* first, char* last, unsigned count, char c) {
    return replace(unsigned(first - data()), unsigned(last - first), count, c);
  }
  string& replace(char* first, char* last, const char* first2, const char* last2) {
    return splice(unsigned(first - data()), unsigned(last - first), first2, unsigned(last2 - first2));
  }
  string& replace(char* first, char* last, const string& s) {
    return splice(unsigned(first - data()), unsigned(last - first), s.data(), s.size());
  }
  string& replace(char* first, char* last, const char* p, unsigned len) {
    return splice(unsigned(first - data()), unsigned(last - first), p, len);
  }
  string& replace(char* first, char* last, const char* text) {
    return splice(unsigned(first - data()), unsigned(last - first), text, unsigned(strlen(text)));
  }

  // Shorter: erases the tail; longer: appends n - size() copies of c.
  string& resize(unsigned n, char c = '\0');
  // Length 0, keeps the block; the shared empty block is never written.
  void clear();
  // Makes room for n bytes of text; see the header comment for the sizes.
  void reserve(unsigned n);
  void swap(string& other) {
    char* b = m_block;
    m_block = other.m_block;
    other.m_block = b;
  }
  // Replaces every occurrence of from by to, left to right; text that a
  // replacement creates is not looked at again. An empty from changes nothing.
  string& gsub(const string& from, const string& to);

  // Copies min(n, size() - pos) bytes from pos to dst without a terminator.
  unsigned copy(char* dst, unsigned n, unsigned pos = 0) const;
  // min(n, size() - pos) bytes from pos; pos beyond the end fails an assertion.
  string substr(unsigned pos = 0, unsigned n = npos) const;

  // -1, 0 or 1: bytes compared as signed characters, then lengths.
  int compare(string_view s) const { return compare(begin(), end(), s.begin(), s.end()); }
  int compare(const char* text) const { return compare(string_view(text)); }
  int compare(unsigned pos, unsigned n, string_view s) const;
  int compare(unsigned pos, unsigned n, const char* p, unsigned len) const {
    return compare(pos, n, string_view(p, len));
  }
  int compare(unsigned pos, unsigned n, const char* text) const { return compare(pos, n, string_view(text)); }
  static int compare(const char* first1, const char* last1, const char* first2, const char* last2);

  // Pieces between the separator bytes; with max != 0 at most max pieces,
  // the last one being the rest of the text. An empty text gives one empty
  // piece; a trailing separator gives no final empty piece.
  vector<string> split(char sep, unsigned max = 0) const;

 private:
  static char* emptyBlock() { return const_cast<char*>(reinterpret_cast<const char*>(s_emptyBlock)); }
  bool onEmptyBlock() const { return m_block == emptyBlock(); }
  void setLength(unsigned n) {
    *reinterpret_cast<uint32_t*>(m_block) = n;
    m_block[4 + n] = '\0';
  }
  unsigned clampLen(unsigned pos, unsigned n) const {
    unsigned rest = size() - pos;
    return n < rest ? n : rest;
  }
  void allocateBlock(unsigned n);
  void rangeInitialize(const char* first, const char* last);
  // Replaces the len bytes at pos by the m bytes at src, which may lie inside
  // this string.
  string& splice(unsigned pos, unsigned len, const char* src, unsigned m);

  // Length 0 and a NUL: the block of every empty string without its own.
  static const uint32_t s_emptyBlock[2];

  char* m_block;
};

inline void swap(string& a, string& b) { a.swap(b); }

inline bool operator==(const string& a, const string& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size()) == 0;
}
inline bool operator==(const string& a, const char* b) { return string_view(a) == string_view(b); }
inline bool operator==(const char* a, const string& b) { return string_view(a) == string_view(b); }
inline bool operator!=(const string& a, const string& b) { return !(a == b); }
inline bool operator!=(const string& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const string& b) { return !(a == b); }
inline bool operator<(const string& a, const string& b) { return a.compare(b) < 0; }
inline bool operator>(const string& a, const string& b) { return a.compare(b) > 0; }
inline bool operator<=(const string& a, const string& b) { return a.compare(b) <= 0; }
inline bool operator>=(const string& a, const string& b) { return a.compare(b) >= 0; }

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, char b);
string operator+(char a, const string& b);
inline string operator+(string&& a, const string& b) { return std::move(a.append(b)); }
inline string operator+(string&& a, const char* b) { return std::move(a.append(b)); }
inline string operator+(string&& a, char b) {
  a.push_back(b);
  return std::move(a);
}

// Decimal text, with a leading '-' for negative values.
string to_string(int v);
string to_string(long v);
string to_string(unsigned int v);
string to_string(unsigned long v);
string to_string(long long v);
string to_string(unsigned long long v);
