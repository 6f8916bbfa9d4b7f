// DnsName: a DNS name as one heap block of label elements.
//
// Each label is an element of (label length + 3) bytes: a back byte (the size
// of the previous element, 0 for the first), a size byte (label length + 3),
// the label characters and a NUL. A terminating element of two bytes (back
// byte, size byte 0) ends the block. The root name is the terminating element
// alone and needs no allocation. The back bytes let the cache walk a name
// from its rightmost label to its leftmost.
//
// Copying a name copies the block. operator== is byte identity (case
// sensitive); equalsNoCase and isWithin compare labels ASCII
// case-insensitively.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "core/utility.h"

class DnsName {
 public:
  // Longest name in label characters (exclusive bound: totals must be below).
  static constexpr unsigned MAX_TEXT = 256;
  // Longest label (exclusive bound).
  static constexpr unsigned MAX_LABEL = 64;

  DnsName() : block_(rootBlock()) {}
  DnsName(const DnsName& o);
  DnsName(DnsName&& o) : block_(o.block_) { o.block_ = rootBlock(); }
  ~DnsName() { release(); }
  DnsName& operator=(const DnsName& o);
  DnsName& operator=(DnsName&& o);

  bool isRoot() const { return block_[1] == 0; }
  // Number of labels (0 for the root).
  unsigned labelCount() const;
  // Sum of the label lengths.
  unsigned charCount() const;
  // Bytes of the block, terminator included.
  unsigned blockSize() const;
  const unsigned char* block() const { return block_; }

  // Label i, leftmost first (i < labelCount()).
  string_view label(unsigned i) const;
  // Appends a label at the right end (before the terminator). The caller
  // keeps len in 1..63; the block grows by len + 3.
  void appendLabel(const char* p, unsigned len);
  // The name without its leftmost label (the root stays the root).
  DnsName parent() const;
  // Takes a ready block of n bytes in the layout above (terminator included).
  void assignBlock(const unsigned char* block, unsigned n);

  // Element offsets for walking the block: first() is the leftmost label (or
  // the terminator), next() the one after; lastLabel() the rightmost label,
  // prev() the one before it; NONE when there is none.
  static constexpr unsigned NONE = 0xffffffffu;
  unsigned first() const { return 0; }
  unsigned next(unsigned off) const { return block_[off + 1] ? off + block_[off + 1] : NONE; }
  unsigned lastLabel() const;
  unsigned prev(unsigned off) const { return block_[off] ? off - block_[off] : NONE; }
  bool isEnd(unsigned off) const { return block_[off + 1] == 0; }
  string_view labelAt(unsigned off) const {
    return string_view(reinterpret_cast<const char*>(block_) + off + 2, block_[off + 1] - 3u);
  }

  bool operator==(const DnsName& o) const;
  bool operator!=(const DnsName& o) const { return !(*this == o); }
  bool equalsNoCase(const DnsName& o) const;
  // True when this name equals `ancestor` or lies below it (case-insensitive).
  bool isWithin(const DnsName& ancestor) const;

  // ASCII case-insensitive comparison of two labels: -1, 0 or 1.
  static int compareLabels(string_view a, string_view b);

 private:
  static unsigned char* rootBlock();
  void release();
  unsigned char* block_;
};

template <>
struct is_relocatable<DnsName> : std::true_type {};

// Text forms. nameFromText: under 256 bytes, cut at each '.', a final dot adds
// no label, every label 1..63 bytes; a text that yields no label fails.
bool nameFromText(string_view text, DnsName& out);
// Each label followed by '.'; the root is ".".
string nameToText(const DnsName& name);
// nameToText without the final dot ("" for the root).
string nameToPlainText(const DnsName& name);
// First label, "@", the remaining labels joined by "." (SOA rname, MINFO).
string mailboxText(const DnsName& name);

struct IPAddr;
struct IPAddr6;
// d.c.b.a.in-addr.arpa
DnsName reverseName4(IPAddr addr);
// 32 nibble labels (low nibble first, byte 15 down to 0), ip6.arpa
DnsName reverseName6(const IPAddr6& addr);
