/*
 * Writes and reads length-type-value attributes padded to 4 bytes. A builder appends at mEnd and
 * keeps a stack of the offsets of open nests; a nest's length is filled in only when it is closed,
 * so closeAll must run before the bytes are used. Failure is sticky, which lets callers chain puts
 * and test failed() once at the end. The iterator reads the same layout in place and hands out
 * pointers into the source buffer, without copying.
 */
#include "services/vrrp/ct_netlink_attr.h"

#include <string.h>

namespace vrrp {

uint16_t getBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t getBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void setBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void setBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

AttrBuilder::AttrBuilder(size_t size, bool network, bool grows) : mBuf(size), mNetwork(network), mGrows(grows) {}

// The pointer is valid only until the next append, since growing may move the buffer.
uint8_t* AttrBuilder::append(size_t n) {
  if (mFailed) return nullptr;
  if (n > mBuf.size() - mEnd) {
    // Growth happens at most once, as the result is never below the limit: 1000 bytes become 8192,
    // and 5000 become 10000.
    size_t want = mBuf.size() * 2 > kAttrGrowLimit ? mBuf.size() * 2 : kAttrGrowLimit;
    if (mGrows && mBuf.size() < kAttrGrowLimit) mBuf.resize(want);
    if (n > mBuf.size() - mEnd) {
      mFailed = true;
      return nullptr;
    }
  }
  uint8_t* p = mBuf.data() + mEnd;
  memset(p, 0, n);
  mEnd += n;
  return p;
}

void AttrBuilder::reset() { truncate(0); }

// With n at or past the end nothing is cut, but a failure is still cleared. A nest whose header
// starts exactly at n is dropped too, because its header is gone.
void AttrBuilder::truncate(size_t n) {
  if (n < mEnd) memset(mBuf.data() + n, 0, mEnd - n);
  if (n < mEnd) mEnd = n;
  while (mDepth > 0 && mNest[mDepth - 1] >= mEnd) --mDepth;
  mFailed = false;
}

void AttrBuilder::set16(size_t off, uint16_t v) {
  if (mNetwork) {
    setBe16(&mBuf[off], v);
  } else {
    memcpy(&mBuf[off], &v, 2);
  }
}

void AttrBuilder::header(size_t off, uint16_t len, uint16_t type) {
  set16(off, len);
  set16(off + 2, type);
}

void AttrBuilder::closeTo(unsigned depth) {
  while (mDepth > depth) {
    // The length runs from the nest's own header to the current end, so it includes the padding of
    // its children.
    size_t start = mNest[--mDepth];
    size_t len = mEnd - start;
    set16(start, uint16_t(len > 0xffff ? 0xffff : len));
  }
}

// A handle is simply the nest's depth. Closing down to parent leaves that nest innermost, so the
// new header lands inside it. A failure returns 0, which also means top level, but later puts
// still write nothing because append refuses while mFailed is set.
unsigned AttrBuilder::beginNested(unsigned parent, uint16_t type) {
  closeTo(parent);
  if (mDepth >= kAttrNestMax) {
    mFailed = true;
    return 0;
  }
  size_t off = mEnd;
  if (!append(4)) return 0;
  header(off, 4, uint16_t(type | 0x8000));
  mNest[mDepth++] = off;
  return mDepth;
}

void AttrBuilder::put(unsigned parent, uint16_t type, const void* value, size_t n) {
  closeTo(parent);
  if (n > 0xffff - 8) {
    mFailed = true;
    return;
  }
  // The header records the unpadded length: 5 value bytes give a length field of 9 but take up 12
  // bytes.
  size_t padded = (n + 3) & ~size_t(3);
  size_t off = mEnd;
  uint8_t* p = append(4 + padded);
  if (!p) return;
  header(off, uint16_t(4 + n), type);
  if (n) memcpy(p + 4, value, n);
}

void AttrBuilder::putU8(unsigned parent, uint16_t type, uint8_t v) { put(parent, type, &v, 1); }
void AttrBuilder::putU16(unsigned parent, uint16_t type, uint16_t v) {
  uint8_t b[2];
  setBe16(b, v);
  put(parent, type, b, 2);
}
void AttrBuilder::putU32(unsigned parent, uint16_t type, uint32_t v) {
  uint8_t b[4];
  setBe32(b, v);
  put(parent, type, b, 4);
}
void AttrBuilder::putU64(unsigned parent, uint16_t type, uint64_t v) {
  uint8_t b[8];
  setBe32(b, uint32_t(v >> 32));
  setBe32(b + 4, uint32_t(v));
  put(parent, type, b, 8);
}
void AttrBuilder::putString(unsigned parent, uint16_t type, const std::string& s) {
  if (!s.empty()) put(parent, type, s.c_str(), s.size() + 1);
}
void AttrBuilder::putBytes(unsigned parent, uint16_t type, const std::vector<uint8_t>& b) {
  if (!b.empty()) put(parent, type, b.data(), b.size());
}

uint32_t Attr::num() const {
  switch (len) {
    case 1: return value[0];
    case 2: return getBe16(value);
    case 4: return getBe32(value);
    default: return 0;
  }
}

uint64_t Attr::u64() const { return len == 8 ? uint64_t(getBe32(value)) << 32 | getBe32(value + 4) : 0; }

bool AttrIter::next(Attr* out) {
  if (mLeft < 4) return false;
  uint16_t len, type;
  if (mNetwork) {
    len = getBe16(mP);
    type = getBe16(mP + 2);
  } else {
    memcpy(&len, mP, 2);
    memcpy(&type, mP + 2, 2);
  }
  // A bad length gives no way to find the next attribute, so the walk is ended for good rather
  // than resumed.
  if (len < 4 || len > mLeft) {
    mLeft = 0;
    return false;
  }
  // Drops both top flag bits, so the type compares equal to the plain attribute numbers.
  out->type = uint16_t(type & 0x3fff);
  out->nested = (type & 0x8000) != 0;
  out->value = mP + 4;
  out->len = len - 4u;
  size_t step = (size_t(len) + 3) & ~size_t(3);
  // The last attribute may come without its padding, and then the rounded step can exceed what is
  // left.
  if (step >= mLeft) {
    mLeft = 0;
  } else {
    mP += step;
    mLeft -= step;
  }
  return true;
}

}  // namespace vrrp
