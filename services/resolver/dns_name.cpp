// DnsName blocks, comparisons and text forms.
#include "services/resolver/dns_name.h"

#include <stdlib.h>
#include <string.h>

#include "core/addr.h"
#include "core/hooks.h"

namespace {

// Builds, copies, compares and prints names held in one block that is replaced whole, not edited
// in place: appendLabel, parent and assignBlock fill fresh memory before a name takes it over.
// Root names share kRoot, which must not be written or freed. Forward walks add size bytes until
// they meet a size byte of 0; backward walks subtract back bytes until they meet a back byte of 0.
// The text and reverse-address functions build on these walks and on appendLabel.
const unsigned char kRoot[2] = {0, 0};

inline unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Callers use the result unchecked, so a failed allocation ends in abortWithCause here. Memory
// comes from malloc to match the free in release().
unsigned char* allocBlock(unsigned n) {
  unsigned char* p = static_cast<unsigned char*>(malloc(n));
  if (!p) abortWithCause("DnsName out of memory");
  return p;
}

}  // namespace

unsigned char* DnsName::rootBlock() { return const_cast<unsigned char*>(kRoot); }

// Leaves the name as a valid root, so a second call does nothing and a new block can be stored
// straight afterwards.
void DnsName::release() {
  if (block_ != rootBlock()) free(block_);
  block_ = rootBlock();
}

unsigned DnsName::blockSize() const {
  unsigned off = 0;
  while (block_[off + 1]) off += block_[off + 1];
  return off + 2;
}

DnsName::DnsName(const DnsName& o) : block_(rootBlock()) { *this = o; }

DnsName& DnsName::operator=(const DnsName& o) {
  if (this == &o) return *this;
  if (o.isRoot()) {
    release();
    return *this;
  }
  unsigned n = o.blockSize();
  unsigned char* p = allocBlock(n);
  memcpy(p, o.block_, n);
  release();
  block_ = p;
  return *this;
}

DnsName& DnsName::operator=(DnsName&& o) {
  if (this != &o) {
    release();
    block_ = o.block_;
    o.block_ = rootBlock();
  }
  return *this;
}

unsigned DnsName::labelCount() const {
  unsigned n = 0;
  for (unsigned off = 0; block_[off + 1]; off += block_[off + 1]) ++n;
  return n;
}

unsigned DnsName::charCount() const {
  unsigned n = 0;
  for (unsigned off = 0; block_[off + 1]; off += block_[off + 1]) n += block_[off + 1] - 3u;
  return n;
}

// An index past the last label stops at the terminator and gives an empty view.
string_view DnsName::label(unsigned i) const {
  unsigned off = 0;
  while (i-- && block_[off + 1]) off += block_[off + 1];
  if (!block_[off + 1]) return string_view();
  return labelAt(off);
}

unsigned DnsName::lastLabel() const {
  // The terminator's back byte holds the size of the rightmost element; it is 0 only for the root.
  unsigned end = blockSize() - 2;
  return block_[end] ? end - block_[end] : NONE;
}

// Appending "com" to the root gives old = 2, end = 0, n = 8 and the bytes 0, 6, 'c', 'o', 'm', 0,
// 6, 0. The old block is released only after the copy, so p may point into this name.
void DnsName::appendLabel(const char* p, unsigned len) {
  unsigned old = blockSize();
  unsigned end = old - 2;  // offset of the terminator
  unsigned n = old + len + 3;
  unsigned char* b = allocBlock(n);
  memcpy(b, block_, end);
  b[end] = block_[end];  // back byte of the new label = size of the previous element
  b[end + 1] = uint8_t(len + 3);
  memcpy(b + end + 2, p, len);
  b[end + 2 + len] = 0;
  b[end + len + 3] = uint8_t(len + 3);
  b[end + len + 4] = 0;
  release();
  block_ = b;
}

DnsName DnsName::parent() const {
  DnsName r;
  if (isRoot()) return r;
  unsigned skip = block_[1];
  unsigned n = blockSize() - skip;
  if (n == 2) return r;
  unsigned char* b = allocBlock(n);
  memcpy(b, block_ + skip, n);
  // The new first element still carries the size of the removed label as its back byte; without
  // this reset a backward walk would run past the start of the block.
  b[0] = 0;
  r.block_ = b;
  return r;
}

bool DnsName::operator==(const DnsName& o) const {
  unsigned n = blockSize();
  return n == o.blockSize() && memcmp(block_, o.block_, n) == 0;
}

int DnsName::compareLabels(string_view a, string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lowerAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = lowerAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Folding the size bytes too does no harm: with labels of 1..63 bytes they lie in 4..66, and the
// folded 65 and 66 become 97 and 98, which no size byte has.
bool DnsName::equalsNoCase(const DnsName& o) const {
  unsigned n = blockSize();
  if (n != o.blockSize()) return false;
  for (unsigned i = 0; i < n; ++i)
    if (lowerAscii(block_[i]) != lowerAscii(o.block_[i])) return false;
  return true;
}

// Compares whole labels from the right, so "badexample.com" is not within "example.com". A root
// ancestor has no labels and matches any name.
bool DnsName::isWithin(const DnsName& ancestor) const {
  unsigned a = lastLabel(), b = ancestor.lastLabel();
  while (b != NONE) {
    if (a == NONE || compareLabels(labelAt(a), ancestor.labelAt(b)) != 0) return false;
    a = prev(a);
    b = ancestor.prev(b);
  }
  return true;
}

bool nameFromText(string_view text, DnsName& out) {
  if (text.size() >= DnsName::MAX_TEXT) return false;
  // Labels gather in a local name, so out keeps its old value on failure.
  DnsName n;
  size_t start = 0;
  unsigned labels = 0;
  while (start < text.size()) {
    size_t dot = start;
    while (dot < text.size() && text[dot] != '.') ++dot;
    size_t len = dot - start;
    // An empty label fails, which rejects "a..b", ".a" and "."; in "a.b." the final dot moves
    // start to the end of the text and the loop stops.
    if (len == 0 || len >= DnsName::MAX_LABEL) return false;
    n.appendLabel(text.data() + start, unsigned(len));
    ++labels;
    start = dot + 1;
  }
  if (!labels) return false;
  out = static_cast<DnsName&&>(n);
  return true;
}

string nameToText(const DnsName& name) {
  if (name.isRoot()) return string(".");
  string s;
  for (unsigned off = name.first(); !name.isEnd(off); off = name.next(off)) {
    string_view l = name.labelAt(off);
    s.append(l.data(), unsigned(l.size()));
    s.push_back('.');
  }
  return s;
}

string nameToPlainText(const DnsName& name) {
  if (name.isRoot()) return string();
  string s = nameToText(name);
  s.resize(s.size() - 1);
  return s;
}

string mailboxText(const DnsName& name) {
  string s;
  unsigned i = 0;
  for (unsigned off = name.first(); !name.isEnd(off); off = name.next(off), ++i) {
    if (i == 1) s.push_back('@');
    else if (i > 1) s.push_back('.');
    string_view l = name.labelAt(off);
    s.append(l.data(), unsigned(l.size()));
  }
  return s;
}

DnsName reverseName4(IPAddr addr) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr.addr);
  DnsName n;
  char buf[4];
  for (int i = 3; i >= 0; --i) {
    unsigned v = b[i], len = 0;
    if (v >= 100) buf[len++] = char('0' + v / 100);
    // Testing v rather than the digit keeps inner zeros: 205 gives "205", while 7 gives just "7".
    if (v >= 10) buf[len++] = char('0' + v / 10 % 10);
    buf[len++] = char('0' + v % 10);
    n.appendLabel(buf, len);
  }
  n.appendLabel("in-addr", 7);
  n.appendLabel("arpa", 4);
  return n;
}

DnsName reverseName6(const IPAddr6& addr) {
  static const char hex[] = "0123456789abcdef";
  DnsName n;
  for (int i = 15; i >= 0; --i) {
    n.appendLabel(&hex[addr.b[i] & 0xf], 1);
    n.appendLabel(&hex[addr.b[i] >> 4], 1);
  }
  n.appendLabel("ip6", 3);
  n.appendLabel("arpa", 4);
  return n;
}

// The bytes are copied without a check of the layout, which the caller must guarantee. A block of
// two bytes or fewer becomes the shared root.
void DnsName::assignBlock(const unsigned char* block, unsigned n) {
  if (n <= 2) {
    release();
    return;
  }
  unsigned char* b = allocBlock(n);
  memcpy(b, block, n);
  release();
  block_ = b;
}
