// Oid: an SNMP object identifier, a vector of 32-bit sub-identifiers, plus a
// word of access bits that the MIB tree keeps beside each registration
// (bit 0 get, 1 set, 2 walk, 3 needs read access, 4 needs write access; 15
// for every OID built from text or by the helpers here).
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

struct Oid {
  enum : uint32_t {
    ACC_GET = 1,
    ACC_SET = 2,
    ACC_NEXT = 4,
    ACC_OPS = 7,
    ACC_READ = 8,
    ACC_WRITE = 16,
    ACC_DEFAULT = 15,
  };

  vector<uint32_t> ids;
  uint32_t access = ACC_DEFAULT;

  Oid() {}
  Oid(std::initializer_list<uint32_t> il) : ids(il) {}
  // Dotted text: components separated by one character each, a component's
  // value is its leading decimal digits (0 when none), a leading dot is
  // skipped: "1.3.6.1.2.1.1.3.0" and ".1.3.6.1.2.1.1.3.0" are the same.
  explicit Oid(const char* text);

  unsigned size() const { return unsigned(ids.size()); }
  bool empty() const { return ids.empty(); }
  uint32_t operator[](unsigned i) const { return ids[i]; }

  Oid& append(uint32_t id) {
    ids.push_back(id);
    return *this;
  }
  // Appends every sub-identifier of `tail` (the access bits stay ours).
  Oid& append(const Oid& tail);
  // Drops the first n sub-identifiers.
  void dropFront(unsigned n);
  // The sub-identifiers of `whole` after its first n (none when it has no
  // more), with default access bits.
  static Oid tail(const Oid& whole, unsigned n);
  // Becomes `head` followed by `rest` (our access bits stay), in the block
  // this OID already has when it is large enough.
  void assignJoined(const Oid& head, const Oid& rest);

  // "1.3.6.1..." ("" for an empty OID).
  string text() const;
  // True when `prefix` is no longer than this OID and its first sub-identifiers.
  bool startsWith(const Oid& prefix) const;
};

// Sub-identifiers compared as unsigned numbers, then the shorter first;
// -1, 0 or 1. The access bits take no part.
inline int compareIds(const uint32_t* a, unsigned na, const uint32_t* b, unsigned nb) {
  unsigned n = na < nb ? na : nb;
  for (unsigned i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}
inline int compareIds(const Oid& a, const Oid& b) { return compareIds(a.ids.data(), a.size(), b.ids.data(), b.size()); }
inline bool sameIds(const Oid& a, const Oid& b) {
  return a.size() == b.size() && compareIds(a.ids.data(), a.size(), b.ids.data(), b.size()) == 0;
}
