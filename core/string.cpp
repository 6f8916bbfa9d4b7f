// string: blocks, modifiers, comparison, the byte searches shared with
// string_view, the separator walk and decimal conversion.

// substr's range check must hold in every build type.
#undef NDEBUG
#include <assert.h>

#include "core/string.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

const uint32_t string::s_emptyBlock[2] = {0, 0};

namespace {

// Lengths are 32-bit; a text that would not fit is as fatal as a failed
// allocation, and wrapping around would corrupt the block.
unsigned grownLength(unsigned old, size_t add) {
  if (add > size_t(0xFFFFFFFEu) - old) abortWithCause("string::reserve out of memory");
  return unsigned(old + add);
}

size_t round8(size_t bytes) { return (bytes + 7) & ~size_t(7); }

// Pointer comparison through integers: src may point anywhere.
bool inside(const char* p, const char* first, const char* last) {
  uintptr_t a = uintptr_t(p);
  return a >= uintptr_t(first) && a <= uintptr_t(last);
}

}  // namespace

void string::allocateBlock(unsigned n) {
  void* b = mallocRelated(this, round8(size_t(n) + 5));
  if (!b) abortWithCause("string::allocateBlock out of memory");
  m_block = static_cast<char*>(b);
  setLength(0);
}

void string::rangeInitialize(const char* first, const char* last) {
  unsigned n = unsigned(last - first);
  allocateBlock(n);
  if (n) memcpy(data(), first, n);
  setLength(n);
}

string::string(unsigned n, char c) {
  allocateBlock(n);
  memset(data(), c, n);
  setLength(n);
}

string::string(const string& s) { rangeInitialize(s.begin(), s.end()); }

string::string(const string& s, unsigned pos, unsigned n) {
  unsigned rest = s.size() - pos;
  rangeInitialize(s.data() + pos, s.data() + pos + (n < rest ? n : rest));
}

string::string(const char* text) {
  unsigned n = text ? unsigned(strlen(text)) : 0;
  rangeInitialize(text, text + n);
}

void string::freeptr() {
  if (!onEmptyBlock()) freeRelated(this, m_block);
  m_block = emptyBlock();
}

string& string::operator=(string&& s) {
  assertRelated(this, &s);
  char* taken = s.m_block;
  s.m_block = emptyBlock();
  if (&s == this) {
    // Moving into itself: the block was let go of above, the string is empty.
    if (taken != emptyBlock()) freeRelated(this, taken);
    return *this;
  }
  freeptr();
  m_block = taken;
  return *this;
}

unsigned string::capacity() const {
  if (onEmptyBlock()) return 0;
  size_t usable = sizeOfMemRelated(this, m_block);
  size_t cap = usable > 5 ? usable - 5 : 0;
  return cap > 0xFFFFFFFEu ? 0xFFFFFFFEu : unsigned(cap);
}

void string::reserve(unsigned n) {
  if (!onEmptyBlock() && capacity() >= n) return;
  size_t want = round8(size_t(n < 15 ? 15 : n) + 5);
  char* b = static_cast<char*>(mallocRelated(this, want));
  if (!b) abortWithCause("string::reserve out of memory");
  unsigned len = size();
  memcpy(b, m_block, size_t(len) + 5);
  if (!onEmptyBlock()) freeRelated(this, m_block);
  m_block = b;
}

string& string::assign(unsigned n, char c) {
  clear();
  return append(n, c);
}

string& string::assign(const char* p, unsigned n) {
  // The text may be part of this string: keep its offset across reserve.
  bool self = inside(p, begin(), end());
  size_t off = self ? size_t(p - data()) : 0;
  reserve(n);
  if (self)
    memmove(data(), data() + off, n);
  else if (n)
    memcpy(data(), p, n);
  setLength(n);
  return *this;
}

string& string::assign(const string& s, unsigned pos, unsigned n) {
  unsigned rest = s.size() - pos;
  return assign(s.data() + pos, n < rest ? n : rest);
}

string& string::append(unsigned n, char c) {
  if (n == 0) return *this;
  unsigned old = size();
  reserve(grownLength(old, n));
  memset(data() + old, c, n);
  setLength(old + n);
  return *this;
}

string& string::append(const char* p, unsigned n) {
  if (n == 0) return *this;
  unsigned old = size();
  unsigned newLen = grownLength(old, n);
  if (inside(p, begin(), end())) {
    size_t off = size_t(p - data());
    reserve(newLen);
    p = data() + off;
  } else {
    reserve(newLen);
  }
  memcpy(data() + old, p, n);
  setLength(newLen);
  return *this;
}

string& string::append(const string& s, unsigned pos, unsigned n) {
  unsigned rest = s.size() - pos;
  return append(s.data() + pos, n < rest ? n : rest);
}

void string::push_back(char c) {
  unsigned old = size();
  reserve(grownLength(old, 1));
  data()[old] = c;
  setLength(old + 1);
}

string& string::erase(unsigned pos, unsigned n) {
  unsigned len = size();
  unsigned rest = len - pos;
  if (n > rest) n = rest;
  if (n == 0) return *this;
  memmove(data() + pos, data() + pos + n, rest - n);
  setLength(len - n);
  return *this;
}

string& string::splice(unsigned pos, unsigned len, const char* src, unsigned m) {
  unsigned old = size();
  if (m <= len) {
    // Overwrite the start of the range, then close up the rest of it.
    // memmove copes with a source anywhere in this string.
    if (m) memmove(data() + pos, src, m);
    if (len > m) erase(pos + m, len - m);
    return *this;
  }
  unsigned grow = m - len;
  unsigned newLen = grownLength(old, grow);
  bool self = inside(src, begin(), end());
  size_t off = self ? size_t(src - data()) : 0;
  reserve(newLen);
  char* d = data();
  // Open the gap: the tail after the range moves up by grow.
  memmove(d + pos + m, d + pos + len, old - pos - len);
  if (!self) {
    memcpy(d + pos, src, m);
  } else {
    // The source bytes before the old range end stayed where they were, the
    // ones after it moved up with the tail. The first part may overlap its
    // destination (memmove); the second lies beyond the written range.
    size_t split = pos + len;
    if (split < off) split = off;
    if (split > off + m) split = off + m;
    size_t n1 = split - off;
    memmove(d + pos, d + off, n1);
    memcpy(d + pos + n1, d + split + grow, m - n1);
  }
  setLength(newLen);
  return *this;
}

string& string::replace(unsigned pos, unsigned n, unsigned count, char c) {
  unsigned len = clampLen(pos, n);
  unsigned old = size();
  if (count <= len) {
    memset(data() + pos, c, count);
    if (len > count) erase(pos + count, len - count);
    return *this;
  }
  unsigned grow = count - len;
  unsigned newLen = grownLength(old, grow);
  reserve(newLen);
  char* d = data();
  memmove(d + pos + count, d + pos + len, old - pos - len);
  memset(d + pos, c, count);
  setLength(newLen);
  return *this;
}

string& string::replace(unsigned pos, unsigned n, const string& s, unsigned pos2, unsigned len2) {
  unsigned rest = s.size() - pos2;
  return splice(pos, clampLen(pos, n), s.data() + pos2, len2 < rest ? len2 : rest);
}

string& string::resize(unsigned n, char c) {
  unsigned len = size();
  if (n < len) return erase(n, len - n);
  return append(n - len, c);
}

void string::clear() {
  if (size() != 0) setLength(0);
}

string& string::gsub(const string& from, const string& to) {
  if (&from == this || &to == this) {
    // The pattern or the replacement would change under our feet.
    string f(from), t(to);
    return gsub(f, t);
  }
  unsigned flen = from.size();
  if (flen == 0) return *this;
  long long i = 0;
  while (i <= (long long)size() - (long long)flen) {
    if (memcmp(data() + i, from.data(), flen) == 0) {
      splice(unsigned(i), flen, to.data(), to.size());
      i += to.size();
    } else {
      ++i;
    }
  }
  return *this;
}

unsigned string::copy(char* dst, unsigned n, unsigned pos) const {
  unsigned rest = size() - pos;
  if (n > rest) n = rest;
  if (n) memcpy(dst, data() + pos, n);
  return n;
}

string string::substr(unsigned pos, unsigned n) const {
  if (!(pos <= size())) __assert_fail("pos <= size()", __FILE__, __LINE__, "substr");
  return string(*this, pos, n);
}

int string::compare(unsigned pos, unsigned n, string_view s) const {
  unsigned len = clampLen(pos, n);
  return compare(data() + pos, data() + pos + len, s.begin(), s.end());
}

// Index of the first byte where a and b differ within [0, n), or n. SSE2 is
// part of every x86-64 CPU: sixteen bytes per compare, four at a time on
// long equal runs.
static size_t firstMismatchSse2(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i)), _mm_loadu_si128((const __m128i*)(b + i)));
    __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i + 16)),
                                _mm_loadu_si128((const __m128i*)(b + i + 16)));
    __m128i e2 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i + 32)),
                                _mm_loadu_si128((const __m128i*)(b + i + 32)));
    __m128i e3 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i + 48)),
                                _mm_loadu_si128((const __m128i*)(b + i + 48)));
    __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
    if (_mm_movemask_epi8(all) != 0xffff) break;
  }
  for (; i + 16 <= n; i += 16) {
    __m128i e = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i)), _mm_loadu_si128((const __m128i*)(b + i)));
    unsigned m = unsigned(_mm_movemask_epi8(e)) ^ 0xffffu;
    if (m) return i + unsigned(__builtin_ctz(m));
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// The same with 32-byte AVX2 compares, for CPUs that have them.
__attribute__((target("avx2"))) static size_t firstMismatchAvx2(const char* a, const char* b, size_t n) {
  // Check the first 32 bytes unaligned, then go on from where a is 32-byte
  // aligned (string text starts 4 bytes into its block, so most loads would
  // otherwise straddle cache lines); the overlap is already known equal.
  {
    __m256i e = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)a), _mm256_loadu_si256((const __m256i*)b));
    unsigned m = ~unsigned(_mm256_movemask_epi8(e));
    if (m) return unsigned(__builtin_ctz(m));
  }
  size_t i = 32 - (uintptr_t(a) & 31);
  for (; i + 128 <= n; i += 128) {
    __m256i e0 = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(a + i)),
                                   _mm256_loadu_si256((const __m256i*)(b + i)));
    __m256i e1 = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(a + i + 32)),
                                   _mm256_loadu_si256((const __m256i*)(b + i + 32)));
    __m256i e2 = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(a + i + 64)),
                                   _mm256_loadu_si256((const __m256i*)(b + i + 64)));
    __m256i e3 = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(a + i + 96)),
                                   _mm256_loadu_si256((const __m256i*)(b + i + 96)));
    __m256i all = _mm256_and_si256(_mm256_and_si256(e0, e1), _mm256_and_si256(e2, e3));
    if (unsigned(_mm256_movemask_epi8(all)) != 0xffffffffu) break;
  }
  for (; i + 32 <= n; i += 32) {
    __m256i e = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(a + i)),
                                  _mm256_loadu_si256((const __m256i*)(b + i)));
    unsigned m = ~unsigned(_mm256_movemask_epi8(e));
    if (m) return i + unsigned(__builtin_ctz(m));
  }
  return i + firstMismatchSse2(a + i, b + i, n - i);
}

static size_t firstMismatch(const char* a, const char* b, size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? firstMismatchAvx2(a, b, n) : firstMismatchSse2(a, b, n);
}

// Order of two texts of which the shorter has at least 64 bytes; out of line
// so the short-text path stays a frameless loop.
__attribute__((noinline)) static int compareLong(const char* first1, const char* first2, size_t n1, size_t n2) {
  size_t n = n1 < n2 ? n1 : n2;
  size_t i = firstMismatch(first1, first2, n);
  if (i == n) return n1 == n2 ? 0 : (n1 < n2 ? -1 : 1);
  signed char a = static_cast<signed char>(first1[i]);
  signed char b = static_cast<signed char>(first2[i]);
  return a < b ? -1 : 1;
}

int string::compare(const char* first1, const char* last1, const char* first2, const char* last2) {
  size_t n1 = size_t(last1 - first1), n2 = size_t(last2 - first2);
  size_t n = n1 < n2 ? n1 : n2;
  // The first difference decides, ordered as signed characters. Short texts
  // mostly differ in their first bytes: a plain byte loop is quickest there.
  if (n >= 64) return compareLong(first1, first2, n1, n2);
  for (size_t i = 0; i < n; ++i) {
    signed char a = static_cast<signed char>(first1[i]);
    signed char b = static_cast<signed char>(first2[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (n1 == n2) return 0;
  return n1 < n2 ? -1 : 1;
}

int string_view::compare(string_view other) const {
  return string::compare(begin(), end(), other.begin(), other.end());
}

string operator+(const string& a, const string& b) {
  string r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return r;
}

string operator+(const string& a, const char* b) {
  unsigned bn = unsigned(strlen(b));
  string r;
  r.reserve(a.size() + bn);
  r.append(a).append(b, bn);
  return r;
}

string operator+(const char* a, const string& b) {
  unsigned an = unsigned(strlen(a));
  string r;
  r.reserve(an + b.size());
  r.append(a, an).append(b);
  return r;
}

string operator+(const string& a, char b) {
  string r;
  r.reserve(a.size() + 1);
  r.append(a).push_back(b);
  return r;
}

string operator+(char a, const string& b) {
  string r;
  r.reserve(b.size() + 1);
  r.push_back(a);
  r.append(b);
  return r;
}

// Byte searches over (data, length) texts and the separator walk.

namespace {

bool inSet(const char* set, unsigned setLen, char c) { return setLen && memchr(set, c, setLen); }

// Start of a backward search: the last index, or pos when it is below it.
unsigned lastFrom(unsigned len, unsigned pos) { return pos < len - 1 ? pos : len - 1; }

}  // namespace

const char* __search_substring(const char* first, const char* last, const char* nfirst,
                               const char* nlast) {
  size_t nlen = size_t(nlast - nfirst);
  if (nlen == 0) return first;
  size_t len = size_t(last - first);
  if (nlen > len) return last;
  // Candidates are the places where the whole needle still fits.
  const char* stop = last - nlen + 1;
  const char* p = first;
  while (p < stop) {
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
  if (pos > len) return -1;
  if (needleLen == 0) return int(pos);
  const char* end = data + len;
  const char* p = __search_substring(data + pos, end, needle, needle + needleLen);
  return p == end ? -1 : int(p - data);
}

int __str_rfind(const char* data, unsigned len, char c, unsigned pos) {
  if (len == 0) return -1;
  for (unsigned i = lastFrom(len, pos) + 1; i-- > 0;)
    if (data[i] == c) return int(i);
  return -1;
}

int __str_rfind(const char* data, unsigned len, const char* needle, unsigned pos, unsigned needleLen) {
  if (needleLen > len) return -1;
  unsigned start = len - needleLen;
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

bool next_split(string_view text, string_view sep, string_view& cur) {
  unsigned n = 0;
  if (cur.data()) {
    // A view that does not lie in text gives a huge offset and ends the walk.
    n = unsigned(size_t(cur.data() - text.data()));
    if (n >= text.size()) return false;
    n += sep.size() + cur.size();
  }
  if (n >= text.size()) return false;
  // An empty separator matches nowhere, so the rest is one piece and the
  // walk always advances.
  int found = sep.empty() ? -1 : __str_find(text.data(), text.size(), sep.data(), n, sep.size());
  unsigned end = found < 0 ? text.size() : unsigned(found);
  cur = string_view(text.data() + n, end - n);
  return true;
}

// Decimal text of the integer types.

namespace {

// Digits from the least significant end; 32-bit division while the value
// fits in 32 bits.
string decimal(unsigned long long v, bool negative) {
  char buf[24];
  char* p = buf + sizeof buf;
  while (v > 0xFFFFFFFFull) {
    *--p = char('0' + v % 10);
    v /= 10;
  }
  unsigned w = unsigned(v);
  do {
    *--p = char('0' + w % 10);
    w /= 10;
  } while (w);
  if (negative) *--p = '-';
  return string(p, buf + sizeof buf);
}

// The magnitude of a negative value computed in unsigned arithmetic, so the
// smallest value of each width has one.
unsigned long long magnitude(long long v) { return v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v; }

}  // namespace

string to_string(int v) { return decimal(magnitude(v), v < 0); }
string to_string(long v) { return decimal(magnitude(v), v < 0); }
string to_string(long long v) { return decimal(magnitude(v), v < 0); }
string to_string(unsigned int v) { return decimal(v, false); }
string to_string(unsigned long v) { return decimal(v, false); }
string to_string(unsigned long long v) { return decimal(v, false); }
