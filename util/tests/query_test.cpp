/*
 * Runs small postfix programs through Query and compares the three-valued answers with Kleene's
 * logic written out by hand. Fixture turns words into messages and hands init a factory for leaf
 * functions; these read their answers from the fixture and count their calls, so a test sees both
 * the result and which leaves were asked. build has to come before eval, which resets answers and
 * counts for each run. Other tests cover reuse of earlier results, printed text and version
 * numbers, and the last one checks the filter functions.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/sstream.h"
#include "util/filters.h"
#include "util/query.h"

// The caller's context: nothing here.
struct QueryParams {};

namespace {

using boool_impl::maybe;
using boool_impl::no;
using boool_impl::yes;

// Keys reach init and its callback in tagged form, so the comparison needs the tagged value of
// field 5.
const unsigned kKey = zl::u32_id(5).tagged();

// Leaves are ops 100 + n; leaf n answers answers[n] and counts its calls.
struct Fixture {
  // Indexed by leaf number, like calls. The leaf functions hold a pointer to this fixture, so it
  // must stay in place once build has run.
  std::vector<boool> answers;
  std::vector<int> calls;
  Query q;
  QueryParams params;

  // A postfix program: "L<n>" leaf n, "K" a leaf without the key, "!", "&",
  // "|", "S<i>"/"C<i>" stack entry i (C clears), "P" placeholder.
  void build(const std::vector<std::string>& prog) {
    vector<zl::flat_message> ops;
    for (const std::string& w : prog) {
      zl::message m;
      uint32_t op = 0, qidx = 0;
      bool key = true;
      switch (w[0]) {
        // The number follows the letter, so "L12" becomes op 112.
        case 'L': op = 100 + std::stoul(w.substr(1)); break;
        // Shares op 100 with leaf 0 but leaves field 5 unset, so it has none of the keys the query
        // looks for.
        case 'K': op = 100, key = false; break;
        case '!': op = Query::OP_NOT; break;
        case '&': op = Query::OP_AND; break;
        case '|': op = Query::OP_OR; break;
        case 'S': op = Query::OP_STACK, qidx = std::stoul(w.substr(1)); break;
        case 'C': op = Query::OP_STACK_CLEAR, qidx = std::stoul(w.substr(1)); break;
        case 'P': op = Query::OP_PLACEHOLDER; break;
      }
      m.set(zl::u32_id(Query::kOpField), op);
      // Index 0 is left out of the message, so "S0" relies on a missing field being read as 0.
      if (qidx) m.set(zl::u32_id(Query::kQidxField), qidx);
      if (key && op >= 100) m.set(zl::u32_id(5), 1u);
      ops.push_back(m);
    }
    // No op carries field 9, so the callback below must be given kKey alone.
    vset<unsigned> keys{kKey, zl::u32_id(9).tagged()};
    q.init(keys, ops, [this](unsigned op, unsigned key, const zl::message&) {
      EXPECT_EQ(key, kKey);
      unsigned n = op - 100;
      return function_obj<boool(QueryParams*)>([this, n](QueryParams*) {
        calls.at(n)++;
        // Looked up at call time, not at build time, so one built program can be run again with
        // other answers.
        return answers.at(n);
      });
    });
  }
  // Pass one answer per leaf: the access through at() throws for a leaf number beyond the list.
  boool eval(std::vector<boool> a, ChargeCache* cache = nullptr, ChargeCache** prior = nullptr) {
    answers = a;
    calls.assign(a.size(), 0);
    return q.eval(&params, cache, prior);
  }
};

boool kleeneNot(boool a) { return a == maybe ? maybe : a == yes ? no : yes; }
// A no settles the result whatever the other side is: no and maybe give no, while yes and maybe
// give maybe.
boool kleeneAnd(boool a, boool b) { return a == no || b == no ? no : a == yes && b == yes ? yes : maybe; }
// The mirror case: yes and maybe give yes, while no and maybe give maybe.
boool kleeneOr(boool a, boool b) { return a == yes || b == yes ? yes : a == no && b == no ? no : maybe; }

TEST(Query, TruthTablesAndLaziness) {
  const boool all[] = {no, yes, maybe};
  for (boool a : all) {
    Fixture f;
    f.build({"L0", "!"});
    EXPECT_EQ(f.eval({a}), kleeneNot(a)) << int(a);
    for (boool b : all) {
      Fixture g;
      g.build({"L0", "L1", "&"});
      EXPECT_EQ(g.eval({a, b}), kleeneAnd(a, b)) << int(a) << int(b);
      // After a maybe the second leaf must still run, since its no would turn the result into no.
      EXPECT_EQ(g.calls[1], a == no ? 0 : 1) << "the second leaf runs only while it matters";
      Fixture h;
      h.build({"L0", "L1", "|"});
      EXPECT_EQ(h.eval({a, b}), kleeneOr(a, b)) << int(a) << int(b);
      EXPECT_EQ(h.calls[1], a == yes ? 0 : 1);
      // Two terms: no at the first term that is no, the later ones unasked.
      Fixture t;
      t.build({"L0", "L1"});
      EXPECT_EQ(t.eval({a, b}), kleeneAnd(a, b));
      EXPECT_EQ(t.calls[1], a == no ? 0 : 1);
    }
  }
}

TEST(Query, LeafWithoutKeysAnswersMaybe) {
  Fixture f;
  f.build({"K", "L0", "&"});
  // The real leaf says yes because a no would decide the result and hide the maybe of the keyless
  // one.
  EXPECT_EQ(f.eval({yes}), maybe);
  Fixture g;
  g.build({"L0", "K", "|"});
  // Here the yes decides, so the keyless leaf does not weaken the result.
  EXPECT_EQ(g.eval({yes}), yes);
}

TEST(Query, PriorCachesDecideWhenTheyAgree) {
  Fixture f;
  f.build({"L0", "L1", "&"});
  ChargeCache yesCache, noCache, maybeCache, mine;
  yesCache.result = yes;
  noCache.result = no;
  maybeCache.result = maybe;
  // The lists of earlier caches end with a null pointer.
  ChargeCache* split[] = {&yesCache, &noCache, nullptr};
  EXPECT_EQ(f.eval({yes, no}, &mine, split), no) << "yes and no decide nothing: the checks run";
  EXPECT_EQ(f.calls[0] + f.calls[1], 2);
  ChargeCache* agree[] = {&yesCache, &maybeCache, nullptr};
  // The maybe does not count against the yes. The leaves would now give no, so a yes can only come
  // from the earlier caches.
  EXPECT_EQ(f.eval({no, no}, &mine, agree), yes);
  EXPECT_EQ(f.calls[0] + f.calls[1], 0);
  EXPECT_TRUE(mine.trace.empty());
  EXPECT_EQ(mine.version, f.q.version());

  // Traces: a check whose earlier value is known is not asked again.
  ChargeCache first;
  EXPECT_EQ(f.eval({yes, yes}, &first), yes);
  // One value per op: the two leaves and the operator.
  ASSERT_EQ(first.trace.size(), 3u);
  ChargeCache unsure = first;
  unsure.result = maybe;  // an answer that decides nothing, with its trace
  ChargeCache* traced[] = {&unsure, nullptr};
  // Again the leaves say no, so the yes has to be worked out from the recorded values.
  EXPECT_EQ(f.eval({no, no}, nullptr, traced), yes);
  EXPECT_EQ(f.calls[0] + f.calls[1], 0);
  // A maybe answer keeps no trace.
  ChargeCache m;
  EXPECT_EQ(f.eval({yes, maybe}, &m), maybe);
  EXPECT_TRUE(m.trace.empty());
}

// Random programs against Kleene's logic over the same leaves.
TEST(Query, RandomProgramsAgreeWithKleene) {
  // The fixed seed gives the same programs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    std::vector<std::string> prog;
    // Holds the expected values and moves in step with prog: each word added has its effect
    // applied here at once.
    std::vector<boool> stack;
    std::vector<boool> leaves;
    unsigned ops = 1 + rng() % 12;
    for (unsigned k = 0; k < ops; k++) {
      unsigned pick = rng() % 6;
      // Operators on two values and stack references wait until two entries exist. Before that, a
      // pick of 2 may negate a single entry and the rest become leaves.
      if (pick <= 1 || stack.size() < 2) {
        if (pick == 2 && !stack.empty()) {
          prog.push_back("!");
          stack.back() = kleeneNot(stack.back());
          continue;
        }
        boool v = boool(rng() % 3);
        // The name uses the size before the push, so the leaf's number is its index in leaves.
        prog.push_back("L" + std::to_string(leaves.size()));
        leaves.push_back(v);
        stack.push_back(v);
      } else if (pick == 2) {
        prog.push_back("!");
        stack.back() = kleeneNot(stack.back());
      } else if (pick == 3) {
        prog.push_back("&");
        boool b = stack.back();
        stack.pop_back();
        stack.back() = kleeneAnd(stack.back(), b);
      } else if (pick == 4) {
        prog.push_back("|");
        boool b = stack.back();
        stack.pop_back();
        stack.back() = kleeneOr(stack.back(), b);
      } else {
        // Counted from the bottom of the stack; the entry is copied to the top and also stays
        // where it was.
        unsigned i = rng() % stack.size();
        prog.push_back("S" + std::to_string(i));
        stack.push_back(stack[i]);
      }
    }
    // Entries left on the stack are terms joined by and, so a stack of yes, maybe gives maybe and
    // one no makes the result no.
    boool want = yes;
    for (boool t : stack) want = kleeneAnd(want, t);
    Fixture f;
    f.build(prog);
    std::string text;
    for (const std::string& w : prog) text += w + " ";
    EXPECT_EQ(f.eval(leaves), want) << text;
  }
}

TEST(Query, Printing) {
  Fixture f;
  f.build({"L0", "L1", "&", "P"});
  ostringstream os;
  os << &f.q;
  // The version is a running number that depends on the queries set up earlier, so it is read from
  // the query and not written out.
  std::string want = "{ ver=" + std::to_string(f.q.version()) +
                     " ops={ 0:{ fn=function_obj op=100 ff={ 2 } } 1:{ fn=function_obj op=101 ff={ 2 } } 2:{ op=13 TERM } "
                     "3:{ op=9 TERM } } }";
  EXPECT_EQ(std::string(os.str().c_str()), want);
  ChargeCache c;
  // Yes and no give no at op 2, which decides the result although the placeholder at op 3 is
  // traced as maybe.
  f.eval({yes, no}, &c);
  ostringstream cs;
  // The casts give the null pointers a type, so the printers for these classes are chosen. A boool
  // outside the named values prints as maybe.
  cs << &c << " " << static_cast<const ChargeCache*>(nullptr) << " " << static_cast<const Query*>(nullptr) << " "
     << boool(7);
  EXPECT_EQ(std::string(cs.str().c_str()), "{ ver=" + std::to_string(f.q.version()) +
                                               " cache=no trace={ 0:yes 1:no 2:no 3:maybe } } (null) (null) maybe");
  // Versions count on from query to query.
  Fixture g;
  g.build({"L0"});
  // Holds only while no other query is set up between f and g.
  EXPECT_EQ(g.q.version(), f.q.version() + 1);
}

TEST(Filters, MultievalComesDownToTheLookup) {
  filters::Result fixed;
  fixed.status = 1;
  fixed.value = 42;
  auto lookup = [&](filters::VTag, filters::Emit) { return fixed; };
  auto emit = [](filters::VTag, uint64_t) {};
  // With an empty range the result of lookup comes back unchanged.
  range<filters::Filter3**> none{nullptr, nullptr};
  filters::Result r = filters::multieval(none, 3, emit, lookup);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.value, 42u);
  filters::Filter3* three[3] = {nullptr, nullptr, nullptr};
  // Three null filters give status 2 and value 0, so the 1 and 42 of lookup do not come through.
  r = filters::multieval({three, three + 3}, 3, emit, lookup);
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.value, 0u);
  filters::Opcode op;
  // Starts non-zero so that the check below can tell whether decode clears it.
  op.words[0] = 9;
  unsigned char bytes[4] = {1, 2, 3, 4};
  filters::Opcode got = filters::decode({bytes, bytes + 4}, &op);
  // The or of the three words is 0 only if each of them is 0.
  EXPECT_EQ(got.words[0] | got.words[1] | op.words[0], 0u);
}

}  // namespace
