// zl::message: the bus message.
//
// A message is a set of fields. A field is addressed by a 24-bit number
// together with its type, so u32 field 9 and bool field 9 are two different
// fields. The typed id classes (zl::u32_id, zl::string_id, ...) fix the type:
//
//   zl::message m;
//   m.set(zl::u32_id(5), 7);
//   unsigned v = m.get(zl::u32_id(5), 0);
//   m.append(zl::string_array_id(3), "one");
//
// A "tagged id" is the 32-bit form used on the wire and wherever a field
// must be named by one number: the type code in bits 27-31 (bit 31 = array)
// and the field number in bits 0-23.
//
// Fields are kept in one vector sorted by (number, type); scalar values,
// addresses and the heads of strings, byte vectors, nested messages and
// arrays live inline in the field. The wire format is described in flatten.cpp.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

#include "core/addr.h"
#include "core/string.h"
#include "core/vector.h"

namespace zl {

// Type codes (bits 27-31 of a tagged id).
enum : unsigned {
  TYPE_BOOL = 0,
  TYPE_U32 = 1,
  TYPE_U64 = 2,
  TYPE_ADDR6 = 3,
  TYPE_STRING = 4,
  TYPE_MESSAGE = 5,
  TYPE_RAW = 6,
  TYPE_BE32 = 7,  // IPv4 address, kept in network byte order
  TYPE_ARRAY = 0x10,
};

inline constexpr uint32_t tagOf(unsigned type, uint32_t number) {
  return (uint32_t(type) << 27) | (number & 0xffffffu);
}
inline constexpr unsigned typeOfTag(uint32_t tagged) { return tagged >> 27; }
inline constexpr uint32_t numberOfTag(uint32_t tagged) { return tagged & 0xffffffu; }
// True for the sixteen type codes that exist (0-7, and 16-23 for arrays).
inline constexpr bool validType(unsigned type) { return (type & 0x08) == 0 && type < 0x20; }
// "u32", "string[]", ...; "?" for an unknown code.
const char* typeName(unsigned type);

class message;

template <unsigned T>
struct field_traits;
template <>
struct field_traits<TYPE_BOOL> {
  typedef bool value_type;
};
template <>
struct field_traits<TYPE_U32> {
  typedef uint32_t value_type;
};
template <>
struct field_traits<TYPE_U64> {
  typedef uint64_t value_type;
};
template <>
struct field_traits<TYPE_ADDR6> {
  typedef IPAddr6 value_type;
};
template <>
struct field_traits<TYPE_STRING> {
  typedef string value_type;
};
template <>
struct field_traits<TYPE_MESSAGE> {
  typedef message value_type;
};
template <>
struct field_traits<TYPE_RAW> {
  typedef vector<unsigned char> value_type;
};
template <>
struct field_traits<TYPE_BE32> {
  typedef uint32_t value_type;
};
template <unsigned T>
struct field_traits {
  static_assert((T & TYPE_ARRAY) && validType(T), "no such field type");
  typedef typename field_traits<T & 7>::value_type elem_type;
  typedef vector<elem_type> value_type;
};

template <unsigned T>
using value_t = typename field_traits<T>::value_type;

// A field id of a fixed type. The number keeps its low 24 bits.
template <unsigned T>
struct typed_id {
  static constexpr unsigned type = T;
  uint32_t num;

  constexpr explicit typed_id(uint32_t number) : num(number & 0xffffffu) {}
  constexpr uint32_t tagged() const { return tagOf(T, num); }
};

typedef typed_id<TYPE_BOOL> bool_id;
typedef typed_id<TYPE_U32> u32_id;
typedef typed_id<TYPE_U64> u64_id;
typedef typed_id<TYPE_ADDR6> addr6_id;
typedef typed_id<TYPE_STRING> string_id;
typedef typed_id<TYPE_MESSAGE> message_id;
typedef typed_id<TYPE_RAW> raw_id;
typedef typed_id<TYPE_BE32> be32_id;
typedef typed_id<TYPE_ARRAY | TYPE_BOOL> bool_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_U32> u32_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_U64> u64_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_ADDR6> addr6_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_STRING> string_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_MESSAGE> message_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_RAW> raw_array_id;
typedef typed_id<TYPE_ARRAY | TYPE_BE32> be32_array_id;

// Largest flattened message accepted or produced (bytes), and the deepest
// nesting of messages inside messages (a message without nested messages
// has depth 1).
static const unsigned MAX_FLAT_LENGTH = 1u << 20;
static const unsigned MAX_NESTING = 32;

// One field: its number, its type and its value.
class field {
 public:
  // A field holding the type's default value (false, 0, ::, empty).
  field(uint32_t number, unsigned type);
  field(const field& o);
  field(field&& o);
  field& operator=(const field& o);
  field& operator=(field&& o);
  ~field() { destroy(); }

  uint32_t number() const { return key_ >> 5; }
  unsigned type() const { return key_ & 31; }
  uint32_t tagged() const { return tagOf(type(), number()); }
  bool isArray() const { return (key_ & TYPE_ARRAY) != 0; }
  // Sort key: number, then type.
  uint32_t key() const { return key_; }
  static uint32_t keyOf(uint32_t number, unsigned type) { return (number << 5) | type; }

  // The value when the field has type T, else null.
  template <unsigned T>
  const value_t<T>* as() const {
    return type() == T ? reinterpret_cast<const value_t<T>*>(v_) : nullptr;
  }
  template <unsigned T>
  value_t<T>* as() {
    return type() == T ? reinterpret_cast<value_t<T>*>(v_) : nullptr;
  }

  // Same number, type and value.
  bool operator==(const field& o) const;
  bool operator!=(const field& o) const { return !(*this == o); }

 private:
  friend class message;
  friend struct flat_reader;
  template <unsigned T>
  value_t<T>& raw() {
    return *reinterpret_cast<value_t<T>*>(v_);
  }
  void destroy();
  void copyFrom(const field& o);
  void moveFrom(field& o);

  uint32_t key_;
  alignas(8) unsigned char v_[16];
};

class message {
 public:
  message() {}
  message(const message&) = default;
  message(message&& o) : f_(std::move(o.f_)) {}
  message& operator=(const message&) = default;
  message& operator=(message&& o) {
    f_ = std::move(o.f_);
    return *this;
  }

  // --- typed access --------------------------------------------------------

  template <unsigned T>
  void set(typed_id<T> id, const value_t<T>& v) {
    if (inside(&v)) {
      value_t<T> copy(v);  // v is one of our fields, which may move
      ref(id) = std::move(copy);
    } else {
      ref(id) = v;
    }
  }
  template <unsigned T>
  void set(typed_id<T> id, value_t<T>&& v) {
    if (inside(&v)) {
      value_t<T> tmp(std::move(v));
      ref(id) = std::move(tmp);
    } else {
      ref(id) = std::move(v);
    }
  }
  void set(be32_id id, IPAddr a) { ref(id) = a.addr; }
  // Strings from C text without a temporary string.
  void set(string_id id, const char* text) { ref(id).assign(text); }

  // The value, or dflt when the field is absent.
  template <unsigned T>
  value_t<T> get(typed_id<T> id, const value_t<T>& dflt = value_t<T>()) const {
    const value_t<T>* p = find(id);
    return p ? *p : dflt;
  }
  IPAddr getIPAddr(be32_id id, uint32_t dflt = 0) const { return IPAddr{get(id, dflt)}; }

  // The value in place, or null when absent (no copy).
  template <unsigned T>
  const value_t<T>* find(typed_id<T> id) const {
    const field* f = lookup(field::keyOf(id.num, T));
    return f ? reinterpret_cast<const value_t<T>*>(f->v_) : nullptr;
  }
  template <unsigned T>
  value_t<T>* find(typed_id<T> id) {
    field* f = lookup(field::keyOf(id.num, T));
    return f ? &f->raw<T>() : nullptr;
  }

  // The value in place, made with the default value when absent.
  template <unsigned T>
  value_t<T>& ref(typed_id<T> id) {
    return slot(field::keyOf(id.num, T)).template raw<T>();
  }

  // Adds one element at the end of an array field (made when absent).
  template <unsigned T>
  void append(typed_id<T> id, const typename field_traits<T>::elem_type& v) {
    typename field_traits<T>::elem_type copy(v);  // v may be one of our fields
    ref(id).push_back(std::move(copy));
  }
  template <unsigned T>
  void append(typed_id<T> id, typename field_traits<T>::elem_type&& v) {
    typename field_traits<T>::elem_type tmp(std::move(v));
    ref(id).push_back(std::move(tmp));
  }
  void append(string_array_id id, const char* text) { ref(id).push_back(string(text)); }

  template <unsigned T>
  bool has(typed_id<T> id) const {
    return lookup(field::keyOf(id.num, T)) != nullptr;
  }
  // True when the field was there.
  template <unsigned T>
  bool remove(typed_id<T> id) {
    return removeKey(field::keyOf(id.num, T));
  }

  // --- access by tagged id ---------------------------------------------------

  bool has(uint32_t tagged) const { return lookup(keyOfTag(tagged)) != nullptr; }
  bool remove(uint32_t tagged) { return removeKey(keyOfTag(tagged)); }
  const field* findTagged(uint32_t tagged) const { return lookup(keyOfTag(tagged)); }
  // Removes every field whose number lies in [first, last), of any type.
  void removeNumbers(uint32_t first, uint32_t last);

  // --- the whole message -----------------------------------------------------

  // Fields in order of (number, type).
  const field* begin() const { return f_.begin(); }
  const field* end() const { return f_.end(); }
  unsigned size() const { return unsigned(f_.size()); }
  bool empty() const { return f_.empty(); }
  void clear() { f_.clear(); }

  // Every field of o replaces the field of the same number and type here or
  // is added.
  void merge(const message& o);
  // Inserts a copy of f (replacing the field of the same number and type).
  void setField(const field& f);

  // Field by field.
  bool operator==(const message& o) const;
  bool operator!=(const message& o) const { return !(*this == o); }

  // Exact length of the flattened form (2 for an empty message).
  unsigned max_length() const;
  // Writes the flattened form into area; bytes written, or -1 when it does
  // not fit, is longer than MAX_FLAT_LENGTH or nests deeper than MAX_NESTING.
  int flatten(void* area, unsigned size) const;
  // The flattened form; empty when it could not be made (see above).
  vector<unsigned char> flatten() const;
  // Replaces the content with the decoded bytes. False for anything that
  // is not exactly one well-formed flattened message within the limits; the
  // message is then empty.
  bool unflatten(const void* data, unsigned len);
  bool unflatten(const vector<unsigned char>& bytes) {
    return unflatten(bytes.data(), unsigned(bytes.size()));
  }

  // Debug text: one field per line ("  0xfe0001 u32: 7"), nested messages
  // indented.
  string dump2() const;

 private:
  friend class field;
  friend struct flat_reader;
  friend struct flat_writer;
  friend class Transport;  // keeps the field blocks of frames it delivered

  static uint32_t keyOfTag(uint32_t tagged) {
    return field::keyOf(numberOfTag(tagged), typeOfTag(tagged));
  }
  const field* lookup(uint32_t key) const;
  field* lookup(uint32_t key) { return const_cast<field*>(static_cast<const message*>(this)->lookup(key)); }
  // First field whose key is not below key.
  unsigned lowerBound(uint32_t key) const;
  field& slot(uint32_t key);
  // True when p points into the field vector itself.
  bool inside(const void* p) const;
  bool removeKey(uint32_t key);

  vector<field> f_;
};

// Operation messages read by field; the same class.
typedef message flat_message;

inline bool has(const message& m, uint32_t tagged) { return m.has(tagged); }

}  // namespace zl

// Every part of a field is a pointer or plain bytes: moving a field by bytes
// is safe, which keeps inserts and growth of the field vector cheap.
template <>
struct is_relocatable<zl::field> : std::true_type {};
