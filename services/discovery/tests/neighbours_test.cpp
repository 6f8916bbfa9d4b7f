// The neighbour table's orders and look-ups without a bus: records with
// equal keys, the look-up rules for neighbours without a MAC, and ageing
// across the wrap of the tick counter.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "platform/qmsg/keys.h"
#include "services/discovery/neighbours.h"

namespace {

// Gives the address in network byte order, or 0 when the text does not parse.
uint32_t ip(const char* text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

IPAddr6 ip6(const char* text) {
  IPAddr6 a{};
  inet_pton(AF_INET6, text, a.b);
  return a;
}

// Returns the ids in the order the table lists them, which is what the tests compare.
std::vector<unsigned> listed(NeighbourTable& t) {
  zl::message page = t.getAllPage(zl::TableCore::NONE, 100, 5);
  std::vector<unsigned> ids;
  for (const zl::message& m : page.get(STD_LIST)) ids.push_back(m.get(STD_ID, 0u));
  return ids;
}

TEST(NeighbourTable, EqualKeysAreAllListedTiesByIdAndRekeyMoves) {
  NeighbourTable t;
  IfaceEntry e;
  e.id = 4;
  // Three records with no MAC and the same path stay separate; create does not merge them.
  Neighbour* a = t.create(e, MacAddr{}, {4});
  Neighbour* b = t.create(e, MacAddr{}, {4});
  Neighbour* c = t.create(e, MacAddr{}, {4});
  t.rekey(a, ip("10.0.0.5"), ip6("fd00::1"));
  t.rekey(b, ip("10.0.0.5"), ip6("fd00::1"));  // the same key as a
  t.rekey(c, ip("10.0.0.2"), IPAddr6{});
  EXPECT_EQ(listed(t), (std::vector<unsigned>{c->id(), a->id(), b->id()}));
  t.rekey(c, ip("10.0.1.0"), IPAddr6{});  // numerically above 10.0.0.5
  EXPECT_EQ(listed(t), (std::vector<unsigned>{a->id(), b->id(), c->id()}));
  t.dropAll(e);
  EXPECT_TRUE(listed(t).empty());
  EXPECT_TRUE(e.neighbours.empty());
}

TEST(NeighbourTable, LookupWithoutMac) {
  NeighbourTable t;
  IfaceEntry e;
  e.id = 1;
  Neighbour* n = t.create(e, MacAddr{}, {1});
  t.rekey(n, ip("10.1.1.1"), ip6("fd00::7"));
  Neighbour* m = t.create(e, MacAddr{{2, 0, 0, 0, 0, 9}}, {1});
  struct Case {
    const char* v4;
    const char* v6;
    Neighbour* found;
  } cases[] = {
      {"10.1.1.1", "fd00::7", n}, {"0.0.0.0", "fd00::7", n},   {"255.255.255.255", "::", n},
      {"10.1.1.1", "::", n},      {"10.1.1.2", "fd00::7", nullptr}, {"10.1.1.1", "fd00::8", nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.lookup(e, MacAddr{}, ip(c.v4), ip6(c.v6)), c.found) << c.v4 << " " << c.v6;
  EXPECT_EQ(t.lookup(e, MacAddr{{2, 0, 0, 0, 0, 9}}, 0, IPAddr6{}), m);
  EXPECT_EQ(t.lookup(e, MacAddr{{2, 0, 0, 0, 0, 8}}, 0, IPAddr6{}), nullptr);
}

TEST(NeighbourTable, AgeingAcrossTheWrapOfTheTickCounter) {
  NeighbourTable t;
  IfaceEntry e;
  e.id = 1;
  unsigned gone = 0;
  t.onNeighboursGone = [&](uint32_t) { gone++; };
  // What decides is expiry - now modulo 2^32: a record stays for 1 to 0x7ffffffe ticks left and
  // goes otherwise. Expiry 0x10 at 0xfffffff0 leaves 0x20 ticks and stays; 0x7fffffff at 0 is one
  // too far ahead and goes.
  struct Case {
    uint32_t expiry, now;
    bool removed;
  } cases[] = {
      {100, 100, true},        {100, 99, false},         {0xfffffff0u, 0x10, true},
      {0x10, 0xfffffff0u, false}, {0x7ffffffeu, 0, false},  {0x7fffffffu, 0, true},
      {5, 0x7ffffff0u, true},
  };
  for (const Case& c : cases) {
    Neighbour* n = t.create(e, MacAddr{{2, 0, 0, 0, 0, 1}}, {1});
    n->expiry = c.expiry;
    // Taken afresh for each case, so a callback from the dropAll below could not upset the next
    // comparison.
    unsigned before = gone;
    t.age(e, c.now);
    EXPECT_EQ(e.neighbours.empty(), c.removed) << std::hex << c.expiry << " at " << c.now;
    EXPECT_EQ(gone, before + (c.removed ? 1 : 0));
    t.dropAll(e);
  }
}

}  // namespace
