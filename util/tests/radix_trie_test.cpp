// RTrie against a brute-force list of bit strings: random inserts, erases,
// exact and longest-prefix lookups and every walk, with the node layout
// checked after each change; and the layouts of a few small tries.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/sstream.h"
#include "util/radix_trie.h"

namespace {

typedef RTrie::Node Node;
typedef std::vector<bool> Key;

std::vector<unsigned char> bytesOf(const Key& k) {
  std::vector<unsigned char> b((k.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < k.size(); i++)
    if (k[i]) b[i / 8] |= (unsigned char)(0x80u >> (i % 8));
  return b;
}

Key keyOf(const char* bits) {
  Key k;
  for (const char* p = bits; *p; p++) k.push_back(*p == '1');
  return k;
}

Key keyOfNode(const Node* n) {
  unsigned char buf[64] = {};
  unsigned len = RTrie::prfx(n, buf);
  Key k;
  for (unsigned i = 0; i < len; i++) k.push_back((buf[i / 8] >> (7 - i % 8)) & 1);
  return k;
}

Node* ins(RTrie& t, const Key& k, void* data) {
  std::vector<unsigned char> b = bytesOf(k);
  Node* n = t.insert(b.data(), (unsigned)k.size());
  t.setData(n, data);
  return n;
}

Node* find(const RTrie& t, const Key& k) {
  std::vector<unsigned char> b = bytesOf(k);
  return t.find(b.data(), (unsigned)k.size());
}

Node* lookup(const RTrie& t, const Key& k) {
  std::vector<unsigned char> b = bytesOf(k);
  return t.lookup(b.data(), (unsigned)k.size());
}

bool isPrefix(const Key& a, const Key& b) {  // a is a proper prefix of b
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string str(const Node& n) {
  ostringstream os;
  os << n;
  string s = os.str();
  return std::string(s.c_str(), s.size());
}

std::string dumped(const RTrie& t) {
  ostringstream os;
  t.dump(os);
  string s = os.str();
  return std::string(s.c_str(), s.size());
}

// Checks the links and the layout: non-root segments start with the bit that
// selects them, no node is kept that the trie does not need, and no two
// nodes are left apart that fit into one. Returns the number of nodes.
unsigned checkLayout(const RTrie& t) {
  unsigned count = 0;
  std::vector<const Node*> todo;
  if (t.root()) {
    EXPECT_EQ(t.root()->parent, nullptr);
    todo.push_back(t.root());
  }
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    count++;
    EXPECT_LE(n->key, 32u);
    if (n->key < 32) {
      EXPECT_EQ(n->bits >> n->key, 0u);
    }
    if (n->parent) {
      EXPECT_GE(n->key, 1u);
      EXPECT_EQ(n->getBit(0) ? n->parent->right : n->parent->left, n);
    }
    unsigned kids = (n->left ? 1 : 0) + (n->right ? 1 : 0);
    if (!n->data) {
      EXPECT_NE(kids, 0u) << "a node without data and children";
      if (kids == 1) {
        const Node* c = n->left ? n->left : n->right;
        EXPECT_GT(n->key + c->key, 32u) << "two nodes that fit into one";
        EXPECT_EQ(n->key, 32u) << "a one-child node not full";
      }
    }
    if (n->left) todo.push_back(n->left);
    if (n->right) todo.push_back(n->right);
  }
  return count;
}

std::vector<Key> keysOf(const std::vector<Node*>& nodes) {
  std::vector<Key> out;
  for (Node* n : nodes) out.push_back(keyOfNode(n));
  return out;
}

// Post-order of keys: at the first differing bit 0 before 1; a key after
// its extensions.
bool postBefore(const Key& a, const Key& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return !a[i];
  return a.size() > b.size();
}

// A random key: one of a few stems (so keys share long paths and cross the
// 32-bit node boundaries), cut or extended at random.
Key randomKey(std::mt19937& rng, const std::vector<Key>& stems) {
  Key k = stems[rng() % stems.size()];
  k.resize(rng() % (k.size() + 1));
  unsigned extra = rng() % 3 == 0 ? rng() % 12 : 0;
  for (unsigned i = 0; i < extra; i++) k.push_back(rng() & 1);
  return k;
}

void compareWalks(const RTrie& t, const std::map<Key, uintptr_t>& model, std::mt19937& rng) {
  // Pre-order is the map's order (a key before its extensions, 0 before 1).
  std::vector<Key> pre;
  for (auto& e : model) pre.push_back(e.first);
  std::vector<Node*> got;
  t.tree([&](Node* n) { got.push_back(n); });
  ASSERT_EQ(keysOf(got), pre);
  for (Node* n : got) {
    EXPECT_EQ((uintptr_t)RTrie::getData(n), model.at(keyOfNode(n)));
  }

  std::vector<Key> post = pre;
  std::sort(post.begin(), post.end(), postBefore);
  got.clear();
  for (RTrie::iterator it = t.begin(); it != t.end(); ++it) got.push_back(*it);
  ASSERT_EQ(keysOf(got), post);

  // Per entry: the nearest entry above, the nearest entries below, all
  // entries below, and a walk that skips below entries of odd data and stops
  // at a chosen one.
  for (auto& e : model) {
    Node* n = find(t, e.first);
    ASSERT_NE(n, nullptr);
    Key par;
    bool hasPar = false;
    std::vector<Key> below, near, steered;
    for (auto& o : model) {
      if (isPrefix(o.first, e.first)) {
        par = o.first;  // the longest comes last in map order
        hasPar = true;
      }
      if (isPrefix(e.first, o.first)) below.push_back(o.first);
    }
    for (const Key& b : below) {
      bool nearest = true;
      for (const Key& c : below) nearest = nearest && !isPrefix(c, b);
      if (nearest) near.push_back(b);
    }
    Node* p = RTrie::parent(n);
    EXPECT_EQ(p != nullptr, hasPar);
    if (p && hasPar) {
      EXPECT_EQ(keyOfNode(p), par);
    }

    got.clear();
    RTrie::children(n, [&](Node* c) { got.push_back(c); });
    EXPECT_EQ(keysOf(got), near);
    got.clear();
    RTrie::subtree(n, [&](Node* c) { got.push_back(c); });
    EXPECT_EQ(keysOf(got), below);

    size_t stopAt = below.empty() ? 0 : rng() % (below.size() + 1);
    Key stopKey = stopAt < below.size() ? below[stopAt] : Key();
    bool stopping = stopAt < below.size();
    bool stopped = false;
    for (const Key& b : below) {
      bool skipped = false;
      for (const Key& s : steered)
        if (isPrefix(s, b) && (model.at(s) & 1)) skipped = true;
      if (skipped) continue;
      steered.push_back(b);
      if (stopping && b == stopKey) {
        stopped = true;
        break;
      }
    }
    got.clear();
    RTrie::Op r = RTrie::subtreeOp(n, [&](Node* c) -> RTrie::Op {
      got.push_back(c);
      if (stopping && keyOfNode(c) == stopKey) return RTrie::kStop;
      return ((uintptr_t)RTrie::getData(c) & 1) ? RTrie::kSkip : RTrie::kDescend;
    });
    if (stopped) {
      EXPECT_EQ(r, RTrie::kStop);
    } else {
      EXPECT_NE(r, RTrie::kStop);
    }
    EXPECT_EQ(keysOf(got), steered);
  }
}

TEST(RTrie, AgainstBitStringList) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 40; round++) {
    std::vector<Key> stems;
    for (int s = 0; s < 3; s++) {
      Key k;
      unsigned len = 1 + rng() % 100;
      for (unsigned i = 0; i < len; i++) k.push_back(rng() & 1);
      stems.push_back(k);
    }
    if (round % 2) stems.push_back(Key(64, false));  // long runs of zeros
    RTrie t;
    std::map<Key, uintptr_t> model;
    std::map<Key, Node*> nodes;  // an entry keeps its node while it lives
    uintptr_t next = 1;
    for (int step = 0; step < 300; step++) {
      Key k = randomKey(rng, stems);
      unsigned op = rng() % 10;
      if (op < 5) {  // insert or overwrite
        uintptr_t d = next++;
        Node* n = ins(t, k, (void*)d);
        ASSERT_NE(n, nullptr);
        if (nodes.count(k)) {
          EXPECT_EQ(nodes[k], n) << "a duplicate insert gave another node";
        }
        nodes[k] = n;
        model[k] = d;
      } else if (op < 8) {  // erase, present or absent
        Node* n = find(t, k);
        EXPECT_EQ(n != nullptr, model.count(k) == 1);
        if (n) {
          if (rng() & 1) {
            t.erase(n);
          } else {
            t.setData(n, nullptr);
          }
          model.erase(k);
          nodes.erase(k);
        }
      } else {
        Node* n = find(t, k);
        EXPECT_EQ(n != nullptr, model.count(k) == 1);
        if (n) {
          EXPECT_EQ((uintptr_t)RTrie::getData(n), model[k]);
        }
      }
      // Longest match: the longest listed key that is a prefix of k.
      const Key* best = nullptr;
      for (auto& e : model)
        if (e.first == k || isPrefix(e.first, k)) best = &e.first;
      Node* m = lookup(t, k);
      EXPECT_EQ(m != nullptr, best != nullptr);
      if (m && best) {
        EXPECT_EQ(keyOfNode(m), *best);
      }
      checkLayout(t);
      for (auto& e : nodes) ASSERT_EQ(find(t, e.first), e.second);
      if (step % 25 == 0) compareWalks(t, model, rng);
    }
    compareWalks(t, model, rng);

    // Erasing every entry while walking leaves an empty trie.
    std::vector<Key> seen;
    t.erase([&](Node* n) {
      seen.push_back(keyOfNode(n));
      t.erase(n);
      checkLayout(t);
    });
    std::vector<Key> all;
    for (auto& e : model) all.push_back(e.first);
    EXPECT_EQ(seen, all);
    EXPECT_EQ(t.root(), nullptr);
    EXPECT_EQ(t.begin(), t.end());
  }
}

TEST(RTrie, ZeroAndLongKeys) {
  RTrie t;
  Node* z = ins(t, Key(), (void*)1);
  EXPECT_EQ(t.root(), z);
  EXPECT_EQ(str(*z), "{}*");
  EXPECT_EQ(lookup(t, keyOf("1011")), z);

  RTrie u;
  Key forty = keyOf("1111000011110000111100001111000010101010");
  ins(u, forty, (void*)2);
  ASSERT_NE(u.root(), nullptr);
  EXPECT_EQ(u.root()->key, 32u);
  ASSERT_NE(u.root()->right, nullptr);
  EXPECT_EQ(str(*u.root()->right), "{X-X-X-X-}*");
  EXPECT_EQ(checkLayout(u), 2u);
  // A key inside a full node and one that shares the 32 bits, then their
  // removal: the nodes go back to 32 + 8.
  Key twenty(forty.begin(), forty.begin() + 20);
  Key thirtyThree(forty.begin(), forty.begin() + 33);
  thirtyThree[32] = false;
  ins(u, twenty, (void*)3);
  ins(u, thirtyThree, (void*)4);
  EXPECT_EQ(checkLayout(u), 4u);
  u.erase(find(u, twenty));
  u.erase(find(u, thirtyThree));
  EXPECT_EQ(checkLayout(u), 2u);
  EXPECT_EQ(u.root()->key, 32u);
}

TEST(RTrie, PrefixesAndSplits) {
  RTrie t;
  const unsigned char net10[4] = {10, 0, 0, 0};
  const unsigned char net10_1[4] = {10, 1, 0, 0};
  t.setData(t.insert(net10, 8), (void*)8);
  Node* n16 = t.insert(net10_1, 16);
  t.setData(n16, (void*)16);
  const unsigned char host[4] = {10, 1, 2, 3};
  const unsigned char other[4] = {11, 0, 0, 0};
  EXPECT_EQ(t.lookup(host, 32), n16);
  EXPECT_EQ(t.lookup(other, 32), nullptr);
  EXPECT_EQ(t.find(host, 32), nullptr);
  EXPECT_EQ(t.find(net10, 8)->data, (void*)8);
  // A node inserted without data is no entry.
  Node* bare = t.insert(host, 32);
  EXPECT_EQ(t.find(host, 32), nullptr);
  EXPECT_EQ(t.lookup(host, 32), n16);
  t.erase(bare);
  EXPECT_EQ(checkLayout(t), 2u);
  // Erasing an absent key (find gives null) leaves the trie as it is.
  t.erase(t.find(other, 32));
  t.setData(t.find(host, 32), nullptr);
  EXPECT_EQ(checkLayout(t), 2u);
  EXPECT_EQ(t.lookup(host, 32), n16);

  RTrie s;
  ins(s, keyOf("1010"), (void*)1);
  ins(s, keyOf("1011"), (void*)2);
  EXPECT_EQ(dumped(s), "{X-X} - {-}*\n \\ {X}*\n");
  // Erasing one sibling merges the parent with the other.
  s.erase(find(s, keyOf("1010")));
  EXPECT_EQ(dumped(s), "{X-XX}*\n");
  s.erase(find(s, keyOf("1011")));
  EXPECT_EQ(dumped(s), "(empty)\n");
  int calls = 0;  // walks over an empty trie call nothing
  s.erase([&](Node*) { calls++; });
  s.tree([&](Node*) { calls++; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(s.lookup(host, 32), nullptr);
}

TEST(RTrie, DumpAndClear) {
  RTrie t;
  ins(t, keyOf("0"), (void*)1);
  ins(t, keyOf("00"), (void*)2);
  ins(t, keyOf("01"), (void*)3);
  ins(t, keyOf("1"), (void*)4);
  ins(t, keyOf("11"), (void*)5);
  EXPECT_EQ(dumped(t),
            "{} - {-}* - {-}*\n"
            "|     \\ {X}*\n"
            " \\ {X}* - (null)\n"
            "    \\ {X}*\n");
  std::vector<uintptr_t> freed;
  t.clear([&](Node* n) { freed.push_back((uintptr_t)RTrie::getData(n)); });
  EXPECT_EQ(freed, (std::vector<uintptr_t>{2, 3, 1, 5, 4}));
  EXPECT_EQ(t.root(), nullptr);
}

}  // namespace
