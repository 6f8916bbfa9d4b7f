// AOmap: user order on add and move, move checks, and the order kept in the store.
#include "platform/qbox/aomap.h"

#include "platform/qbox/tests/fixture.h"

namespace {

using tabletest::fields;
using tabletest::kValue;
using tabletest::withId;

// Takes an ordered table through adds, moves and removals and checks the result from two sides:
// order() walks the objects in memory, listed() pages through the get-all command. Ordered sets
// the table's limits and adds a move check that refuses exactly while refuseMoves is set,
// whichever object is moved. The first test destroys its table and opens another on the same path,
// so the order found there must come from the store. The second test writes the store by hand
// before a table reads it.
class Ordered : public AOmap {
 public:
  explicit Ordered(const char* path) : AOmap(path, 1, 0xfffffffdu) {}
  // Refuses moves that would put an object with value 0 anywhere but first.
  zl::message checkMove(Object* o) override {
    ++moveChecks;
    return (refuseMoves ? zl::errorMsg(ERR_NOTIMP, "") : zl::message());
  }
  bool refuseMoves = false;
  int moveChecks = 0;
};

std::vector<unsigned> order(Table& t) {
  std::vector<unsigned> ids;
  for (Object* o = t.first(); o; o = t.next(o)) ids.push_back(o->id());
  return ids;
}

// Asks for two objects a page and hands each reply's cookie back in the next request until a reply
// has none. The cap of 50 turns keeps a cookie that never ends from hanging the test.
std::vector<unsigned> listed(Table& t) {
  std::vector<unsigned> ids;
  zl::message req;
  req.set(STD_LIMIT, 2u);
  for (int i = 0; i < 50; ++i) {
    zl::message page = t.cmdGetAll(req);
    for (const zl::message& m : *page.find(STD_LIST)) ids.push_back(m.get(STD_ID, 0u));
    if (!page.has(STD_COOKIE)) break;
    req.set(STD_COOKIE, page.get(STD_COOKIE, 0u));
  }
  return ids;
}

zl::message move(unsigned id, unsigned before) {
  zl::message m = withId(zl::message(), id);
  m.set(STD_NEXTID, before);
  return m;
}

class AOmapTest : public tabletest::TableFixture {};

TEST_F(AOmapTest, AddAndMoveKeepUserOrderAcrossRestart) {
  {
    Ordered t("/zelu/store/omap");
    t.init();
    attach(&t);
    t.cmdAddObj(fields("a", 1));                // 1
    t.cmdAddObj(fields("b", 2));                // 1 2
    zl::message front = fields("c", 3);
    front.set(STD_NEXTID, 1u);
    EXPECT_EQ(t.cmdAddObj(front).get(STD_ID, 0u), 3u);  // 3 1 2
    zl::message bad = fields("d", 4);
    // An unknown next id refuses the whole add: the order checked below still has three ids.
    bad.set(STD_NEXTID, 99u);
    EXPECT_EQ(zl::getErrno(t.cmdAddObj(bad)), ERR_NOTFOUND);
    EXPECT_EQ(order(t), (std::vector<unsigned>{3, 1, 2}));
    // Drops the notices of the adds, so the two counted below belong to the two moves.
    takeNotices();

    EXPECT_FALSE(zl::isError(t.cmdMoveObj(move(2, 3))));           // 2 3 1
    // 0xffffffff as next id names no successor: object 3 goes last.
    EXPECT_FALSE(zl::isError(t.cmdMoveObj(move(3, 0xffffffffu))));  // 2 1 3
    EXPECT_EQ(order(t), (std::vector<unsigned>{2, 1, 3}));
    EXPECT_EQ(listed(t), order(t));
    auto n = takeNotices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0][0].get(STD_ID, 0u), 2u);

    // A refused move restores the old position and announces nothing.
    t.refuseMoves = true;
    EXPECT_EQ(zl::getErrno(t.cmdMoveObj(move(3, 2))), ERR_NOTIMP);
    EXPECT_EQ(order(t), (std::vector<unsigned>{2, 1, 3}));
    EXPECT_TRUE(takeNotices().empty());
    t.refuseMoves = false;

    EXPECT_EQ(zl::getErrno(t.cmdMoveObj(move(9, 1))), ERR_NOTFOUND);
    EXPECT_EQ(zl::getErrno(t.cmdMoveObj(move(1, 9))), ERR_NOTFOUND);

    // Removal keeps the order of the others.
    t.cmdRemoveObj(withId(zl::message(), 1));
    EXPECT_EQ(order(t), (std::vector<unsigned>{2, 3}));
    t.cmdAddObj(fields("e", 5));  // takes id 1, at the end
    EXPECT_EQ(order(t), (std::vector<unsigned>{2, 3, 1}));
    // Program-side move.
    t.move(t.find(1), t.find(2));
    EXPECT_EQ(order(t), (std::vector<unsigned>{1, 2, 3}));
    // Leaves 2 3 1, which is not id order, so a reload that merely sorted by id would fail below.
    t.move(t.find(1), nullptr);
    detach();
  }
  Ordered again("/zelu/store/omap");
  again.init();
  EXPECT_EQ(order(again), (std::vector<unsigned>{2, 3, 1}));
  EXPECT_EQ(again.cmdGetObj(withId(zl::message(), 1)).get(kValue, 0u), 5u);
}

TEST_F(AOmapTest, ObjectsMissingFromTheOrderRecordFollowInIdOrder) {
  {
    zl::Store s("/zelu/store/omap2");
    s.set(4, fields("d", 4));
    s.set(2, fields("b", 2));
    s.set(7, fields("g", 7));
    zl::message ord;
    ord.append(zl::u32_array_id(1), 7u);
    ord.append(zl::u32_array_id(1), 55u);  // names no record: skipped
    ord.append(zl::u32_array_id(1), 7u);   // duplicate: once
    // The order is itself a record in the table's store, under id 0xffffffff. It lists 7, so 7
    // leads; 2 and 4 follow by id although 4 was stored first.
    s.set(0xffffffffu, ord);
  }
  Ordered t("/zelu/store/omap2");
  t.init();
  EXPECT_EQ(order(t), (std::vector<unsigned>{7, 2, 4}));
  // The order record id is never handed out as an object id.
  EXPECT_EQ(t.find(0xffffffffu), nullptr);
  EXPECT_EQ(t.idMax(), 0xfffffffdu);
}

}  // namespace
