// Flattened form of zl::message.
//
// All numbers are little-endian.
//
//   message  := 0x4d count field*      ('M' = this format)
//   count    := number of fields, unsigned LEB128 in its shortest form
//               (one byte below 128)
//   field    := tagged-id:u32 value
//   value    := by the type code in bits 27-31 of the tagged id:
//     bool      1 byte, 0 or 1
//     u32       4 bytes
//     u64       8 bytes
//     be32      4 bytes as stored (network order)
//     addr6     16 bytes
//     string    length:u32, that many bytes
//     raw       length:u32, that many bytes
//     message   length:u32, that many bytes holding a flattened message
//     array     count:u32, count elements, each encoded as a value of the
//               element type above
//
// An empty message is the two bytes 4d 00. A message must end exactly where
// its bytes end (the frame, or the length of the nested value) after count
// fields, so any truncation is detected. Fields appear in strictly
// increasing order of (number, type): each field occurs once and equal
// messages flatten to equal bytes. Bits 24-26 of a tagged id are zero and the
// type code is one of the sixteen that exist. A whole flattened message is at
// most MAX_FLAT_LENGTH bytes and nests at most MAX_NESTING messages deep;
// unflatten refuses anything else, including trailing bytes, truncated values
// and counts that the remaining bytes cannot hold.
#include <string.h>

#include "platform/qmsg/field_visit.h"
#include "platform/qmsg/flat_alias.h"
#include "platform/qmsg/message.h"

namespace zl {

static const unsigned char kMagic = 0x4d;
// Smallest field: tagged id and a bool.
static const unsigned kMinField = 5;

static unsigned countLength(uint32_t n) {
  unsigned len = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++len;
  }
  return len;
}

// Encoded size of one element of type E (E without the array bit).
template <unsigned E>
static uint64_t elemLength(const value_t<E>& v) {
  if constexpr (E == TYPE_BOOL)
    return 1;
  else if constexpr (E == TYPE_U32 || E == TYPE_BE32)
    return 4;
  else if constexpr (E == TYPE_U64)
    return 8;
  else if constexpr (E == TYPE_ADDR6)
    return 16;
  else if constexpr (E == TYPE_MESSAGE)
    return 4 + uint64_t(v.max_length());
  else
    return 4 + uint64_t(v.size());
}

// Smallest encoded size of one element of type E.
static unsigned minElemLength(unsigned e) {
  switch (e) {
    case TYPE_BOOL: return 1;
    case TYPE_U64: return 8;
    case TYPE_ADDR6: return 16;
    case TYPE_MESSAGE: return 6;
    default: return 4;
  }
}

static uint64_t valueLength(const field& f) {
  return visitType(f.type(), [&](auto t) -> uint64_t {
    constexpr unsigned T = decltype(t)::value;
    const value_t<T>& v = *f.as<T>();
    if constexpr ((T & TYPE_ARRAY) != 0) {
      uint64_t n = 4;
      for (const auto& e : v) n += elemLength<T & 7>(e);
      return n;
    } else {
      return elemLength<T>(v);
    }
  });
}

unsigned message::max_length() const {
  uint64_t n = 1 + countLength(uint32_t(f_.size()));
  for (const field& f : f_) n += 4 + valueLength(f);
  return n > 0xffffffffu ? 0xffffffffu : unsigned(n);
}

// Fields of m whose key an alias takes over.
static unsigned aliasedCount(const message& m, const field_alias* a, unsigned n) {
  unsigned both = 0;
  for (unsigned i = 0; i < n; ++i)
    if (m.findTagged(tagOf(a[i].key & 31, a[i].key >> 5))) ++both;
  return both;
}

unsigned maxLengthWith(const message& m, const field_alias* a, unsigned n) {
  unsigned both = aliasedCount(m, a, n);
  uint64_t len = 1 + countLength(m.size() + n - both);
  unsigned i = 0;
  for (const field& f : m) {
    for (; i < n && a[i].key < f.key(); ++i) len += 4 + valueLength(*a[i].value);
    if (i < n && a[i].key == f.key()) continue;  // written from the alias
    len += 4 + valueLength(f);
  }
  for (; i < n; ++i) len += 4 + valueLength(*a[i].value);
  return len > 0xffffffffu ? 0xffffffffu : unsigned(len);
}

// --- writing -------------------------------------------------------------------

struct flat_writer {
  unsigned char* p;
  unsigned char* end;

  bool put(const void* src, size_t n) {
    if (size_t(end - p) < n) return false;
    if (n) memcpy(p, src, n);
    p += n;
    return true;
  }
  bool u32(uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return put(b, 4);
  }
  bool u64(uint64_t v) { return u32(uint32_t(v)) && u32(uint32_t(v >> 32)); }

  template <unsigned E>
  bool elem(const value_t<E>& v, unsigned depth) {
    if constexpr (E == TYPE_BOOL) {
      unsigned char b = v ? 1 : 0;
      return put(&b, 1);
    } else if constexpr (E == TYPE_U32) {
      return u32(v);
    } else if constexpr (E == TYPE_BE32) {
      return put(&v, 4);
    } else if constexpr (E == TYPE_U64) {
      return u64(v);
    } else if constexpr (E == TYPE_ADDR6) {
      return put(v.b, 16);
    } else if constexpr (E == TYPE_MESSAGE) {
      if (size_t(end - p) < 4) return false;
      unsigned char* lenAt = p;
      p += 4;
      if (!msg(v, depth + 1)) return false;
      uint32_t n = uint32_t(p - lenAt - 4);
      lenAt[0] = uint8_t(n);
      lenAt[1] = uint8_t(n >> 8);
      lenAt[2] = uint8_t(n >> 16);
      lenAt[3] = uint8_t(n >> 24);
      return true;
    } else {
      if (v.size() > 0xffffffffu) return false;
      return u32(uint32_t(v.size())) && put(v.data(), v.size());
    }
  }

  bool head(uint32_t count) {
    unsigned char h[6] = {kMagic};
    unsigned hl = 1;
    for (uint32_t n = count; ; n >>= 7) {
      h[hl++] = uint8_t((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
      if (n < 0x80) break;
    }
    return put(h, hl);
  }

  // The field's value under the tagged id `tagged` (of the field's type).
  bool fieldAs(uint32_t tagged, const field& f, unsigned depth) {
    if (!u32(tagged)) return false;
    return visitType(f.type(), [&](auto t) {
      constexpr unsigned T = decltype(t)::value;
      const value_t<T>& v = *f.as<T>();
      if constexpr ((T & TYPE_ARRAY) != 0) {
        if (v.size() > 0xffffffffu || !u32(uint32_t(v.size()))) return false;
        for (const auto& e : v)
          if (!elem<T & 7>(e, depth)) return false;
        return true;
      } else {
        return elem<T>(v, depth);
      }
    });
  }

  bool msg(const message& m, unsigned depth) {
    if (depth > MAX_NESTING || !head(m.size())) return false;
    for (const field& f : m)
      if (!fieldAs(f.tagged(), f, depth)) return false;
    return true;
  }

  bool msgWith(const message& m, const field_alias* a, unsigned n) {
    if (!head(m.size() + n - aliasedCount(m, a, n))) return false;
    unsigned i = 0;
    for (const field& f : m) {
      for (; i < n && a[i].key < f.key(); ++i)
        if (!fieldAs(tagOf(a[i].key & 31, a[i].key >> 5), *a[i].value, 1)) return false;
      if (i < n && a[i].key == f.key()) continue;
      if (!fieldAs(f.tagged(), f, 1)) return false;
    }
    for (; i < n; ++i)
      if (!fieldAs(tagOf(a[i].key & 31, a[i].key >> 5), *a[i].value, 1)) return false;
    return true;
  }
};

int flattenWith(const message& m, const field_alias* a, unsigned n, void* area, unsigned size) {
  unsigned char* p = static_cast<unsigned char*>(area);
  if (size > MAX_FLAT_LENGTH) size = MAX_FLAT_LENGTH;
  flat_writer w{p, p + size};
  if (!p || !w.msgWith(m, a, n)) return -1;
  return int(w.p - p);
}

int message::flatten(void* area, unsigned size) const {
  unsigned char* a = static_cast<unsigned char*>(area);
  if (size > MAX_FLAT_LENGTH) size = MAX_FLAT_LENGTH;
  flat_writer w{a, a + size};
  if (!a || !w.msg(*this, 1)) return -1;
  return int(w.p - a);
}

vector<unsigned char> message::flatten() const {
  vector<unsigned char> out;
  unsigned n = max_length();
  if (n > MAX_FLAT_LENGTH) return out;
  out.resize(n);
  int got = flatten(out.data(), n);
  if (got != int(n)) out.clear();
  return out;
}

// --- reading -------------------------------------------------------------------

struct flat_reader {
  const unsigned char* p;
  const unsigned char* end;

  size_t left() const { return size_t(end - p); }
  bool get(void* dst, size_t n) {
    if (left() < n) return false;
    memcpy(dst, p, n);
    p += n;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo, hi;
    if (!u32(lo) || !u32(hi)) return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
  }

  template <unsigned E>
  bool elem(value_t<E>& v, unsigned depth) {
    if constexpr (E == TYPE_BOOL) {
      if (left() < 1 || *p > 1) return false;
      v = *p++ != 0;
      return true;
    } else if constexpr (E == TYPE_U32) {
      return u32(v);
    } else if constexpr (E == TYPE_BE32) {
      return get(&v, 4);
    } else if constexpr (E == TYPE_U64) {
      return u64(v);
    } else if constexpr (E == TYPE_ADDR6) {
      return get(v.b, 16);
    } else if constexpr (E == TYPE_MESSAGE) {
      uint32_t n;
      if (!u32(n) || n > left()) return false;
      flat_reader sub{p, p + n};
      p += n;
      return sub.msg(v, depth + 1);
    } else {
      uint32_t n;
      if (!u32(n) || n > left()) return false;
      if constexpr (E == TYPE_STRING) {
        v.assign(reinterpret_cast<const char*>(p), n);
      } else {
        v.insert(v.end(), p, p + n);
      }
      p += n;
      return true;
    }
  }

  bool msg(message& m, unsigned depth) {
    if (depth > MAX_NESTING || left() < 2 || p[0] != kMagic) return false;
    ++p;
    uint32_t count = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (left() < 1 || shift > 28) return false;
      unsigned char b = *p++;
      if (shift == 28 && b > 0x0f) return false;         // above 32 bits
      if (shift > 0 && b == 0) return false;             // not the shortest form
      count |= uint32_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    if (count > left() / kMinField) return false;
    unsigned base = unsigned(m.f_.size());
    // A frame from the bus gets one more field (the connection it came on).
    m.f_.reserve(base + (depth == 1 ? count + 1 : count));
    // All fields are made at once, as false bools (nothing to free), and
    // each is given its type and value in place as it is read: one size
    // check for the message, not one per field. A failure leaves the rest
    // as they are; the caller empties the message.
    m.f_.resize(base + count, field(0, TYPE_BOOL));
    uint64_t prev = 0;  // key of the previous field + 1
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t tag;
      if (!u32(tag)) return false;
      unsigned type = typeOfTag(tag);
      if ((tag & 0x07000000u) || !validType(type)) return false;
      uint32_t key = field::keyOf(numberOfTag(tag), type);
      if (uint64_t(key) + 1 <= prev) return false;
      prev = uint64_t(key) + 1;
      field& f = m.f_[base + i];
      bool ok = visitType(type, [&](auto t) {
        constexpr unsigned T = decltype(t)::value;
        value_t<T>& v = *new (f.v_) value_t<T>();
        f.key_ = key;
        if constexpr ((T & TYPE_ARRAY) != 0) {
          uint32_t count;
          if (!u32(count) || count > left() / minElemLength(T & 7)) return false;
          v.resize(count);
          for (auto& e : v)
            if (!elem<T & 7>(e, depth)) return false;
          return true;
        } else {
          return elem<T>(v, depth);
        }
      });
      if (!ok) return false;
    }
    return p == end;
  }
};

bool message::unflatten(const void* data, unsigned len) {
  f_.clear();
  if (!data || len > MAX_FLAT_LENGTH) return false;
  const unsigned char* d = static_cast<const unsigned char*>(data);
  flat_reader r{d, d + len};
  if (!r.msg(*this, 1)) {
    f_.clear();
    return false;
  }
  return true;
}

}  // namespace zl
