// The MIB tree's lookups: a tree that has answered other requests before
// (a walk through one node, then a jump elsewhere) answers every request as
// a tree that sees it first, with registrations nested inside each other and
// registered for different operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/snmp/mib.h"

namespace {

// Instances 1 to 3 below the node; every value names the node.
class Span : public MibNode {
 public:
  Span(const Oid& oid, int32_t name) : MibNode(oid), name_(name) {}
  // Takes exactly one id from 1 to 3. The bare node, an id of 0 or 4, and a longer suffix such as
  // 2.7 are refused and leave out untouched.
  bool get(const Oid& suffix, SnmpValue& out) override {
    if (suffix.size() != 1 || suffix[0] < 1 || suffix[0] > 3) return false;
    out = SnmpValue::integer(name_ * 10 + int32_t(suffix[0]));
    return true;
  }
  bool getNext(const Oid& suffix, Oid& instance, SnmpValue& out) override {
    // Only the first id counts, so a suffix of 2.7 goes on to instance 3, just as a suffix of 2
    // does.
    uint32_t next = suffix.empty() ? 1 : suffix[0] + 1;
    // False after instance 3 says this node has nothing further, so a walk has to go on at another
    // registration.
    if (next > 3) return false;
    instance = Oid{next};
    out = SnmpValue::integer(name_ * 10 + int32_t(next));
    return true;
  }
  unsigned checkSet(const Oid& suffix, const SnmpValue&) override { return suffix.size() == 1 ? unsigned(mib::NO_ERROR) : unsigned(mib::NO_CREATION); }

 private:
  // Each value is this times ten plus the instance id, so 43 can only be node 4, instance 3. Names
  // must stay distinct across build(), or an answer from the wrong node would go unnoticed.
  int32_t name_;
};

Oid withAccess(const char* text, uint32_t access) {
  Oid o(text);
  o.access = access;
  return o;
}

void build(MibTree& t) {
  const uint32_t all = Oid::ACC_DEFAULT;
  t.add(new Span(withAccess("1.3.6.1.2", all), 1));
  t.add(new Span(withAccess("1.3.6.1.2.1", all), 2));
  // This and the next registration share one OID but split the operations: GET belongs to node 3,
  // NEXT and SET to node 4. The values (31 to 33 against 41 to 43) show which one answered.
  t.add(new Span(withAccess("1.3.6.1.2.1.4", Oid::ACC_GET | Oid::ACC_READ), 3));
  t.add(new Span(withAccess("1.3.6.1.2.1.4", Oid::ACC_NEXT | Oid::ACC_SET | Oid::ACC_READ), 4));
  t.add(new Span(withAccess("1.3.6.1.2.1.4.24.4", all), 5));
  t.add(new Span(withAccess("1.3.6.1.2.1.4.24.4.1", Oid::ACC_NEXT | Oid::ACC_READ), 6));
  t.add(new Span(withAccess("1.3.6.1.2.1.4.31", all | Oid::ACC_WRITE), 7));
  t.add(new Span(withAccess("1.3.6.1.2.1.5", all), 8));
  t.add(new Span(withAccess("1.3.6.1.2.1.4.24.4.1.2", all), 9));
  t.add(new Span(withAccess("1.3.6.1.4", all), 10));
}

// Requests at, between, inside and around the registrations.
std::vector<Oid> requests() {
  const char* bases[] = {"1.3.6.1",          "1.3.6.1.2",          "1.3.6.1.2.1",     "1.3.6.1.2.1.3",
                         "1.3.6.1.2.1.4",    "1.3.6.1.2.1.4.24",   "1.3.6.1.2.1.4.24.4", "1.3.6.1.2.1.4.24.4.1",
                         "1.3.6.1.2.1.4.24.4.1.2", "1.3.6.1.2.1.4.24.4.1.3", "1.3.6.1.2.1.4.24.5", "1.3.6.1.2.1.4.31",
                         "1.3.6.1.2.1.4.32", "1.3.6.1.2.1.5",      "1.3.6.1.2.1.6",   "1.3.6.1.2.2",
                         "1.3.6.1.4",        "1.3.6.1.5",          "1.3.6.2"};
  std::vector<Oid> out;
  for (const char* b : bases) {
    out.push_back(Oid(b));
    for (uint32_t s : {0u, 1u, 2u, 3u, 4u, 4294967295u}) out.push_back(Oid(b).append(s));
    // Two ids below the base: longer than any instance of a node registered there, yet still a
    // valid starting point for NEXT.
    out.push_back(Oid(b).append(2).append(7));
  }
  return out;
}

// One result in comparable form for all three operations. For a SET, oid holds the suffix or
// "none", tag the error, and num the value that identifies the node found.
struct Answer {
  std::string oid;
  unsigned tag;
  uint64_t num;
  bool operator==(const Answer& o) const { return oid == o.oid && tag == o.tag && num == o.num; }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.oid << " tag " << a.tag << " value " << a.num;
}

// The test casts a remainder modulo 3 to this type, so the values must stay 0 to 2 and the modulus
// must follow any addition.
enum Op { GET, NEXT, SET };

Answer ask(MibTree& t, Op op, const Oid& req, unsigned rights) {
  MibAnswer a;
  if (op == GET) t.get(req, rights, a);
  if (op == NEXT) t.getNext(req, rights, a);
  if (op == SET) {
    Oid suffix;
    unsigned err = 0;
    MibNode* n = t.findForSet(req, rights, suffix, &err);
    if (!n) return Answer{"none", err, 0};
    SnmpValue v;
    // Asked directly rather than through the tree, so it works whatever operations the node is
    // registered for; node 4 gives 41.
    n->get(Oid{1}, v);  // names the node
    return Answer{std::string(suffix.text().c_str()), 0, v.num};
  }
  return Answer{std::string(a.oid.text().c_str()), a.value.tag, a.value.num};
}

TEST(MibTreeLookups, EarlierRequestsChangeNoAnswer) {
  std::vector<Oid> reqs = requests();
  // Forward (a walk), backward and a fixed shuffle, for every operation,
  // mixing the operations and both rights.
  std::vector<unsigned> order;
  for (unsigned i = 0; i < reqs.size(); ++i) order.push_back(i);
  std::vector<std::vector<unsigned>> orders{order, std::vector<unsigned>(order.rbegin(), order.rend())};
  std::vector<unsigned> shuffled = order;
  uint32_t seed = 12345;
  for (unsigned i = shuffled.size(); i > 1; --i) {
    // Unsigned arithmetic wraps, so the sequence is the same on each run. The shift below drops
    // the low bits, which repeat quickly in such a generator.
    seed = seed * 1103515245u + 12345u;
    std::swap(shuffled[i - 1], shuffled[(seed >> 8) % i]);
  }
  orders.push_back(shuffled);

  MibTree used;
  build(used);
  unsigned checked = 0;
  for (const std::vector<unsigned>& o : orders) {
    for (unsigned k = 0; k < o.size(); ++k) {
      const Oid& req = reqs[o[k]];
      // In the forward order the sum is 2k, so the operations run GET, SET, NEXT and round again.
      Op op = Op((o[k] + k) % 3);
      unsigned rights = (k % 5 == 0) ? unsigned(Oid::ACC_READ) : unsigned(Oid::ACC_READ | Oid::ACC_WRITE);
      // A new tree for each request serves as the reference, since no earlier lookup can have
      // influenced it.
      MibTree fresh;
      build(fresh);
      Answer want = ask(fresh, op, req, rights);
      EXPECT_EQ(ask(used, op, req, rights), want) << "op " << op << " at " << req.text().c_str();
      // The same request again, and its answer's successor, as a walk asks.
      EXPECT_EQ(ask(used, op, req, rights), want) << "again: op " << op << " at " << req.text().c_str();
      if (op == NEXT && want.tag != ber::END_OF_MIB_VIEW) {
        // The first fresh tree has already answered a request, so the follow-up needs another.
        MibTree fresh2;
        build(fresh2);
        Oid at(want.oid.c_str());
        EXPECT_EQ(ask(used, NEXT, at, rights), ask(fresh2, NEXT, at, rights)) << "after " << want.oid;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3 * reqs.size());
}

TEST(MibTreeLookups, WalkIsTheWalkOfFreshTrees) {
  MibTree t;
  build(t);
  std::vector<std::string> seen, want;
  Oid at("1.3.6");
  // The limit only ends a walk that would not stop: nine nodes at most answer NEXT, with three
  // instances each, so 27 steps suffice.
  for (unsigned n = 0; n < 100; ++n) {
    MibAnswer a;
    t.getNext(at, Oid::ACC_READ, a);
    if (a.value.tag == ber::END_OF_MIB_VIEW) break;
    // Each answer must lie past the request; otherwise the walk would circle, and the test stops
    // here.
    ASSERT_GT(compareIds(a.oid, at), 0) << a.oid.text().c_str();
    seen.push_back(std::string(a.oid.text().c_str()));
    at = a.oid;
  }
  at = Oid("1.3.6");
  for (unsigned n = 0; n < 100; ++n) {
    MibTree fresh;
    build(fresh);
    MibAnswer a;
    fresh.getNext(at, Oid::ACC_READ, a);
    if (a.value.tag == ber::END_OF_MIB_VIEW) break;
    want.push_back(std::string(a.oid.text().c_str()));
    at = a.oid;
  }
  EXPECT_EQ(seen, want);
  // Two empty or equally truncated walks would also compare equal, so a minimum length is
  // required.
  EXPECT_GE(seen.size(), 15u);
}

}  // namespace
