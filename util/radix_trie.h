// RTrie: a binary trie with path compression mapping bit-string keys (bytes
// and a length in bits, read most significant bit first) to caller data.
// Each node holds up to 32 bits of the path; a node exists only where an entry
// lives or where the path branches (or as a full 32-bit node on a longer
// path). Exact and longest-prefix lookup, walks over entries, subtrees,
// children and ancestors.
//
// An entry keeps its node for as long as it is an entry: inserting and
// erasing other keys may add, merge and free the nodes around it, never it.
#pragma once

#include <stdint.h>

#include "core/iostream.h"
#include "core/ostream.h"
#include "util/function_ref.h"

struct Bitstring;

class RTrie {
 public:
  struct Node;
  class iterator;
  // A subtreeOp callback's answer: stop the walk, skip the entry's
  // descendants, or go on into them.
  typedef int Op;
  static constexpr Op kStop = 0;
  static constexpr Op kSkip = 1;
  static constexpr Op kDescend = 2;

  RTrie() = default;
  RTrie(const RTrie&) = delete;
  RTrie& operator=(const RTrie&) = delete;
  ~RTrie() { clear(nullptr); }

  // The node of this key, created (with null data) when missing; null only
  // when memory runs out.
  Node* insert(const unsigned char* key, unsigned bits);
  // The entry whose key is exactly this one, else null.
  Node* find(const unsigned char* key, unsigned bits) const;
  // The entry with the longest key that is a prefix of this one (the key
  // itself included), else null.
  Node* lookup(const unsigned char* key, unsigned bits) const;

  static void* getData(const Node* n);
  // Null data erases the entry. A null node is ignored, here and in erase.
  void setData(Node* n, void* data);
  // Clears the node's data and frees or merges the nodes no longer needed.
  void erase(Node* n);
  // Calls fn for every entry in pre-order; fn may erase the entry it gets.
  void erase(function_ref<void(Node*)> fn);
  // Frees every node, children first, calling fn (when given) for each entry
  // before its node goes. The trie is then empty.
  void clear(function_ref<void(Node*)> fn);

  // Entries in post-order: children before their parent, left before right.
  iterator begin() const;
  iterator end() const;

  // ORs the node's key into buf (cleared by the caller); the key's length.
  static unsigned prfx(const Node* n, unsigned char* buf);
  // The nearest ancestor that is an entry, or null.
  static Node* parent(const Node* n);
  // The first entry along each branch below the node.
  static void children(const Node* n, function_ref<void(Node*)> fn);
  // Every entry in pre-order (a node, its left subtree, its right subtree).
  void tree(function_ref<void(Node*)> fn) const;
  // Every entry below the node (not the node itself) in pre-order.
  static void subtree(const Node* n, function_ref<void(Node*)> fn);
  // Pre-order over the entries below the node, steered by fn's answers;
  // kStop when fn stopped the walk, else kDescend.
  static Op subtreeOp(const Node* n, function_ref<Op(Node*)> fn);

  // Draws the trie, one node per segment.
  void dump(ostream& os = cout) const;

  Node* root() const { return root_; }

 private:
  friend struct Node;
  Node* root_ = nullptr;
};

struct RTrie::Node {
  Node* parent = nullptr;
  void* data = nullptr;
  Node* left = nullptr;   // the next bit is 0
  Node* right = nullptr;  // the next bit is 1
  uint32_t key = 0;       // path bits held, 0..32
  uint32_t bits = 0;      // bit i of the segment in bit i

  bool getBit(unsigned i) const { return (bits >> i) & 1; }
  void setBit(unsigned i, bool v) {
    bits = v ? (bits | (1u << i)) : (bits & ~(1u << i));
  }
  Node*& child(bool one) { return one ? right : left; }
  // Appends count bits of the string to the segment and advances it.
  void moveBits(Bitstring& s, unsigned count);
  // Hangs nodes holding the rest of the string below parent (or as the
  // trie's root when parent is null); the last of them, or null when memory
  // runs out (then nothing changed).
  static Node* attach(RTrie& t, Node* parent, Bitstring& s);
  // Splits the segment before bit at: a new node takes the first at bits and
  // this node's place; this node, keeping its data and children, hangs below
  // it. The new node, or null when memory runs out.
  Node* detach(RTrie& t, unsigned at);
  // Merges a node without data and with one child into the child (or fills
  // it up to 32 bits from the child), down the path while that holds.
  void compact(RTrie& t);
  // The node of the string's key, below this one (the trie's root).
  static Node* insert(RTrie& t, Bitstring& s);
  // Clears the data and removes the nodes that are no longer needed.
  void erase(RTrie& t);
};

struct Bitstring {
  const unsigned char* data;
  unsigned len;  // bits
  unsigned pos;  // read position in bits

  Bitstring(const unsigned char* d, unsigned bits) : data(d), len(bits), pos(0) {}
  unsigned remaining() const { return len - pos; }
  bool bit(unsigned i) const { return (data[i / 8] >> (7 - i % 8)) & 1; }
  bool next() const { return bit(pos); }
  // Advances over the bits shared with the node's segment; how many.
  unsigned advanceShared(const RTrie::Node* n);
};

class RTrie::iterator {
 public:
  explicit iterator(Node* n = nullptr) : n_(n) {}
  Node* operator*() const { return n_; }
  iterator& operator++();
  bool operator==(const iterator& o) const { return n_ == o.n_; }
  bool operator!=(const iterator& o) const { return n_ != o.n_; }

 private:
  Node* n_;
};

inline void* RTrie::getData(const Node* n) { return n->data; }
inline void* get(const RTrie::Node* n) { return n->data; }

// "{", "X" for a 1 and "-" for a 0 per segment bit, "}", "*" for an entry.
ostream& operator<<(ostream& os, const RTrie::Node& n);
