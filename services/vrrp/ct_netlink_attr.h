// Netlink-style attributes: a builder that appends them (with nesting) and a
// walker that reads them back. One builder serves two byte orders: the
// kernel's netlink messages (attribute headers in host order) and the sync
// records (headers big-endian). Attribute values are always big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vrrp {

constexpr size_t kAttrGrowLimit = 8192;  // a builder at least this long does not grow
constexpr unsigned kAttrNestMax = 4;     // deepest nesting built or read

class AttrBuilder {
 public:
  // A builder of `size` bytes. With `grows`, a full buffer of at most 8191
  // bytes becomes max(2 x its length, 8192) bytes long.
  AttrBuilder(size_t size, bool network, bool grows = true);

  // Reserves n zero bytes at the end and returns them; null when there is no
  // room. A failed append marks the builder failed until reset().
  uint8_t* append(size_t n);
  bool failed() const { return mFailed; }
  // Empties the builder (length 0, no open nesting, not failed).
  void reset();
  // Cuts the content back to n bytes (zeroing what is cut) and clears a
  // failure; nesting opened after n is dropped.
  void truncate(size_t n);

  size_t size() const { return mEnd; }
  size_t capacity() const { return mBuf.size(); }
  uint8_t* data() { return mBuf.data(); }
  const uint8_t* data() const { return mBuf.data(); }
  bool network() const { return mNetwork; }

  // Attributes. `parent` is the handle of the nested attribute the new one
  // belongs to (0: top level); nested attributes opened below it are closed
  // first. beginNested returns the new nest's handle, 0 when it failed.
  unsigned beginNested(unsigned parent, uint16_t type);
  void put(unsigned parent, uint16_t type, const void* value, size_t n);
  void putU8(unsigned parent, uint16_t type, uint8_t v);
  void putU16(unsigned parent, uint16_t type, uint16_t v);
  void putU32(unsigned parent, uint16_t type, uint32_t v);
  void putU64(unsigned parent, uint16_t type, uint64_t v);
  // With the NUL; nothing for an empty text.
  void putString(unsigned parent, uint16_t type, const std::string& s);
  // Nothing when empty.
  void putBytes(unsigned parent, uint16_t type, const std::vector<uint8_t>& b);
  void closeAll() { closeTo(0); }
  void closeTo(unsigned depth);

  // Header field writers in the builder's byte order.
  void set16(size_t off, uint16_t v);

 private:
  void header(size_t off, uint16_t len, uint16_t type);

  std::vector<uint8_t> mBuf;
  size_t mEnd = 0;
  bool mNetwork;
  bool mGrows;
  bool mFailed = false;
  size_t mNest[kAttrNestMax];
  unsigned mDepth = 0;
};

// One attribute read from a stream.
struct Attr {
  uint16_t type = 0;  // nested bit removed
  bool nested = false;
  const uint8_t* value = nullptr;
  size_t len = 0;

  // 1, 2 or 4 bytes big-endian; any other length gives 0.
  uint32_t num() const;
  uint64_t u64() const;  // 8 bytes big-endian, else 0
};

// Walks the attributes of a buffer. An attribute that does not fit what is
// left, or whose length is below its header, ends the walk.
class AttrIter {
 public:
  AttrIter(const uint8_t* p, size_t n, bool network) : mP(p), mLeft(n), mNetwork(network) {}
  // The attributes inside a (nested) attribute.
  AttrIter(const Attr& a, bool network) : AttrIter(a.value, a.len, network) {}
  bool next(Attr* out);

 private:
  const uint8_t* mP;
  size_t mLeft;
  bool mNetwork;
};

uint16_t getBe16(const uint8_t* p);
uint32_t getBe32(const uint8_t* p);
void setBe16(uint8_t* p, uint16_t v);
void setBe32(uint8_t* p, uint32_t v);

}  // namespace vrrp
