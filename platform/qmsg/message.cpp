// Fields and the sorted field vector of zl::message.
#include "platform/qmsg/message.h"

#include "platform/qmsg/field_visit.h"

namespace zl {

// Placement new builds every value directly in the 16 bytes of field::v_, with no heap fallback,
// so a type that outgrew them would write past the field.
static_assert(sizeof(string) <= 16 && sizeof(vector<unsigned char>) <= 16 && sizeof(message) <= 16 &&
                  sizeof(IPAddr6) == 16,
              "field values must fit the inline area");
static_assert(alignof(string) <= 8 && alignof(message) <= 8 && alignof(IPAddr6) <= 8,
              "field values must fit the inline area");

// The index is the five-bit type code: 17 (array bit plus 1) gives "u32[]". The mask keeps any
// larger number inside the table.
const char* typeName(unsigned type) {
  static const char* const names[32] = {
      "bool",   "u32",    "u64",   "addr6",   "string",   "message",   "raw",   "be32",
      "?",      "?",      "?",     "?",       "?",        "?",         "?",     "?",
      "bool[]", "u32[]",  "u64[]", "addr6[]", "string[]", "message[]", "raw[]", "be32[]",
      "?",      "?",      "?",     "?",       "?",        "?",         "?",     "?"};
  return names[type & 31];
}

// --- value equality ------------------------------------------------------------

static bool valueEq(bool a, bool b) { return a == b; }
static bool valueEq(uint32_t a, uint32_t b) { return a == b; }
static bool valueEq(uint64_t a, uint64_t b) { return a == b; }
static bool valueEq(const IPAddr6& a, const IPAddr6& b) { return memcmp(a.b, b.b, 16) == 0; }
static bool valueEq(const string& a, const string& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size()) == 0;
}
static bool valueEq(const message& a, const message& b) { return a == b; }
static bool valueEq(const vector<unsigned char>& a, const vector<unsigned char>& b) {
  // An empty vector may have no block at all, so memcmp is kept away from its data pointer.
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size()) == 0);
}
// Handles the array types by picking the valueEq of the element. Raw values take the byte overload
// above instead, because a non-template match wins.
template <class E>
static bool valueEq(const vector<E>& a, const vector<E>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!valueEq(a[i], b[i])) return false;
  return true;
}

// --- field ---------------------------------------------------------------------

field::field(uint32_t number, unsigned type) : key_(keyOf(number & 0xffffffu, type)) {
  // Codes 8-15 and 24-31 have no value type, so there would be nothing to construct here or to
  // destroy later.
  if (!validType(type)) abortWithCause("zl::field: bad type code");
  visitType(type, [&](auto t) {
    constexpr unsigned T = decltype(t)::value;
    // The parentheses value-initialise; without them a bool or integer field would start with
    // whatever bytes were there.
    new (v_) value_t<T>();
  });
}

field::field(const field& o) { copyFrom(o); }
field::field(field&& o) { moveFrom(o); }

field& field::operator=(const field& o) {
  if (this != &o) {
    field tmp(o);  // o may live inside this field's value
    // The two fields may differ in type, so the old value is destroyed under its old key before
    // moveFrom installs the new key and value.
    destroy();
    moveFrom(tmp);
  }
  return *this;
}

field& field::operator=(field&& o) {
  if (this != &o) {
    // As in the copy assignment, o may sit inside the value about to be destroyed, so its content
    // is taken out first.
    field tmp(std::move(o));
    destroy();
    moveFrom(tmp);
  }
  return *this;
}

// Leaves key_ as it was and v_ without a live value; the assignments must follow it with moveFrom.
void field::destroy() {
  visitType(type(), [&](auto t) {
    constexpr unsigned T = decltype(t)::value;
    typedef value_t<T> V;
    reinterpret_cast<V*>(v_)->~V();
  });
}

void field::copyFrom(const field& o) {
  key_ = o.key_;
  visitType(type(), [&](auto t) {
    constexpr unsigned T = decltype(t)::value;
    typedef value_t<T> V;
    new (v_) V(*reinterpret_cast<const V*>(o.v_));
  });
}

// Expects no live value in v_. The source keeps its key and a moved-from value, which its own
// destructor still destroys.
void field::moveFrom(field& o) {
  key_ = o.key_;
  visitType(type(), [&](auto t) {
    constexpr unsigned T = decltype(t)::value;
    typedef value_t<T> V;
    new (v_) V(std::move(o.raw<T>()));
  });
}

bool field::operator==(const field& o) const {
  // Equal keys mean equal types, so neither as<T>() below can return null.
  if (key_ != o.key_) return false;
  return visitType(type(), [&](auto t) {
    constexpr unsigned T = decltype(t)::value;
    return valueEq(*as<T>(), *o.as<T>());
  });
}

// --- message -------------------------------------------------------------------

unsigned message::lowerBound(uint32_t key) const {
  // Binary search over keys of number * 32 + type. With keys 161, 289 and 292, a search for 290
  // tries index 1 (289, too small), then index 2 (292), and returns 2.
  unsigned lo = 0, hi = unsigned(f_.size());
  // Keys beyond the last field (the loop's own markers, a field appended
  // while a message is built) need no search.
  if (hi == 0 || f_.back().key_ < key) return hi;
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (f_[mid].key_ < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

const field* message::lookup(uint32_t key) const {
  // The search of lowerBound, kept here so that the most frequent call
  // does not pay for a second one.
  const field* b = f_.begin();
  unsigned lo = 0, hi = unsigned(f_.size());
  if (hi == 0 || b[hi - 1].key_ < key) return nullptr;
  while (lo < hi) {
    unsigned mid = (lo + hi) / 2;
    if (b[mid].key_ < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < f_.size() && b[lo].key_ == key ? b + lo : nullptr;
}

// Keeps f_ strictly ascending by key, which both searches rely on. The reference it returns lasts
// only until the vector next grows or shifts.
field& message::slot(uint32_t key) {
  // Messages are mostly built in key order: append without searching.
  if (f_.empty() || f_.back().key_ < key) {
    if (f_.data() == nullptr) f_.reserve(8);  // one block for a typical request
    // Splits the key back into number and type: 289 is number 9 (289 >> 5), type 1 (289 & 31).
    return f_.emplace_back(key >> 5, key & 31);
  }
  // The last key is not below key here, so i is a valid index.
  unsigned i = lowerBound(key);
  if (f_[i].key_ == key) return f_[i];
  return *f_.insert(f_.begin() + i, field(key >> 5, key & 31));
}

bool message::removeKey(uint32_t key) {
  unsigned i = lowerBound(key);
  if (i >= f_.size() || f_[i].key_ != key) return false;
  f_.erase(f_.begin() + i);
  return true;
}

void message::removeNumbers(uint32_t first, uint32_t last) {
  if (first >= last) return;
  unsigned a = lowerBound(field::keyOf(first, 0));
  // Type 0 gives the lowest key of a number, so the cut takes in all types of each number. A last
  // beyond 24 bits means up to the end; shifting a large one would wrap.
  unsigned b = last > 0xffffffu ? unsigned(f_.size()) : lowerBound(field::keyOf(last, 0));
  f_.erase(f_.begin() + a, f_.begin() + b);
}

// Compares the address with the vector's current block, the memory whose contents move when a
// field is inserted.
bool message::inside(const void* p) const {
  const char* c = static_cast<const char*>(p);
  return c >= reinterpret_cast<const char*>(f_.begin()) && c < reinterpret_cast<const char*>(f_.end());
}

void message::setField(const field& f) {
  if (inside(&f)) {
    field copy(f);  // growing the vector would move f
    setField(copy);
    return;
  }
  field& dst = slot(f.key_);
  dst = f;
}

void message::merge(const message& o) {
  if (&o == this) return;
  if (inside(&o)) {
    message copy(o);  // o is nested in one of our fields
    merge(copy);
    return;
  }
  // A nested message is replaced as a whole; its fields are not merged one by one.
  for (const field& f : o.f_) slot(f.key_) = f;
}

bool message::operator==(const message& o) const {
  if (f_.size() != o.f_.size()) return false;
  // Both vectors are sorted without duplicate keys, so comparing by position is enough and the
  // order in which fields were set does not matter.
  for (size_t i = 0; i < f_.size(); ++i)
    if (f_[i] != o.f_[i]) return false;
  return true;
}

}  // namespace zl
