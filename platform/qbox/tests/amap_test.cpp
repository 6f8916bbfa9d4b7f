// AMap: the standard table commands, paging, checks, notices and persistence.
#include "platform/qbox/amap.h"

#include "platform/qbox/tests/fixture.h"

namespace {

using tabletest::fields;
using tabletest::kName;
using tabletest::kValue;
using tabletest::withId;

// Refuses values >= 100 on add and set, value 13 on restore, names "keep" on
// remove; counts the after-events.
class Checked : public AMap {
 public:
  Checked(const char* path, unsigned lo, unsigned hi) : AMap(path, lo, hi) {}
  zl::message checkRestore(Object* o) override {
    return value(o) == 13 ? zl::failedMsg("bad record") : zl::message();
  }
  zl::message checkAdd(Object* o) override { return limit(o); }
  zl::message checkSet(Object* o, Object* old) override {
    // Keeps the value of the copy made before the load, so a test can tell that the check got the
    // old state.
    lastOld = value(old);
    return limit(o);
  }
  zl::message checkRemove(Object* o) override {
    zl::message m;
    o->save(m, SAVE_DEFAULT);
    return m.get(kName, string()) == "keep" ? zl::failedMsg("can not remove") : zl::message();
  }
  void afterAdd(Object*) override { ++events; }
  void afterSet(Object*) override { ++events; }
  void afterRemove(Object*) override { ++events; }

  static unsigned value(Object* o) {
    // Reads the value through save, which works on any Object without knowing its class.
    zl::message m;
    o->save(m, SAVE_DEFAULT);
    return m.get(kValue, 0u);
  }
  static zl::message limit(Object* o) {
    // The limit itself is refused: 99 passes and 100 does not.
    return value(o) >= 100 ? zl::errorMsg(ERR_INVALID, "too big") : zl::message();
  }
  unsigned lastOld = 0;
  int events = 0;
};

class AMapTest : public tabletest::TableFixture {};

TEST_F(AMapTest, AddSetRemoveWithChecksNoticesAndStore) {
  Checked t("/zelu/store/amap", 1, 0xfffffff6u);
  t.init();
  attach(&t);

  // Ids are the lowest free ones of the range.
  zl::message r = t.cmdAddObj(fields("a", 1));
  ASSERT_FALSE(zl::isError(r));
  EXPECT_EQ(r.get(STD_ID, 0u), 1u);
  EXPECT_EQ(t.cmdAddObj(fields("b", 2)).get(STD_ID, 0u), 2u);
  EXPECT_EQ(t.cmdAddObj(fields("c", 3)).get(STD_ID, 0u), 3u);
  auto notices = takeNotices();
  ASSERT_EQ(notices.size(), 3u);
  ASSERT_EQ(notices[0].size(), 1u);
  // The first notice carries id 1, so notices come in the order of the adds.
  EXPECT_EQ(notices[0][0].get(STD_ID, 0u), 1u);
  EXPECT_EQ(notices[0][0].get(kName, string()), "a");

  // A refused add leaves nothing behind and sends nothing.
  r = t.cmdAddObj(fields("big", 500));
  // 500 fails in checkAdd, before the object is linked, so the count stays at 3 and id 4 is not
  // used up.
  EXPECT_EQ(zl::getErrno(r), ERR_INVALID);
  EXPECT_EQ(t.count(), 3u);
  EXPECT_TRUE(takeNotices().empty());

  // Remove 2, then the next add takes id 2 again.
  EXPECT_FALSE(zl::isError(t.cmdRemoveObj(withId(zl::message(), 2))));
  notices = takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0][0].get(STD_ID, 0u), 2u);
  EXPECT_EQ(notices[0][0].get(STD_REMOVED, 0u), 1u);
  EXPECT_EQ(t.cmdAddObj(fields("d", 4)).get(STD_ID, 0u), 2u);
  takeNotices();

  // Set: the check sees the old values; a refused set is rolled back.
  EXPECT_FALSE(zl::isError(t.cmdSetObj(withId(fields("a2", 10), 1))));
  // The value was 1 from the first add, and the request brings 10.
  EXPECT_EQ(t.lastOld, 1u);
  r = t.cmdSetObj(withId(fields("a3", 200), 1));
  EXPECT_EQ(zl::getErrno(r), ERR_INVALID);
  zl::message got = t.cmdGetObj(withId(zl::message(), 1));
  EXPECT_EQ(got.get(kName, string()), "a2");
  EXPECT_EQ(got.get(kValue, 0u), 10u);
  EXPECT_EQ(got.get(STD_ID, 0u), 1u);
  // The refused set returns before it notifies, so only the change to 10 is announced.
  EXPECT_EQ(takeNotices().size(), 1u);  // the accepted set only

  // Refused remove keeps the object.
  t.cmdSetObj(withId(fields("keep", 5), 3));
  EXPECT_TRUE(zl::isError(t.cmdRemoveObj(withId(zl::message(), 3))));
  EXPECT_NE(t.find(3), nullptr);

  // Unknown ids.
  struct {
    // Each command has to look up its id itself, so all of them are tried. The last row sends no
    // id at all.
    const char* what;
    zl::message reply;
  } unknown[] = {
      {"get", t.cmdGetObj(withId(zl::message(), 77))},
      {"set", t.cmdSetObj(withId(fields("x", 1), 77))},
      {"remove", t.cmdRemoveObj(withId(zl::message(), 77))},
      {"get without id", t.cmdGetObj(zl::message())},
  };
  for (auto& u : unknown) EXPECT_EQ(zl::getErrno(u.reply), ERR_NOTFOUND) << u.what;
  // An id-ordered table refuses a move before it looks at the id, so the error is the same for
  // objects that exist.
  EXPECT_EQ(zl::getErrno(t.cmdMoveObj(withId(zl::message(), 1))), ERR_NOTIMP);
  EXPECT_EQ(t.cmdGetCount(zl::message()).get(STD_COUNT, 0u), 3u);
  // Refused commands return before their after-event and are not counted.
  EXPECT_EQ(t.events, 7);  // 4 adds + 1 remove + 2 sets
  detach();

  // Persistence: a second table over the same store sees the same objects.
  Checked again("/zelu/store/amap", 1, 0xfffffff6u);
  // The first table is still alive here, so its records must be readable without its destructor
  // having run.
  again.init();
  ASSERT_EQ(again.count(), 3u);
  EXPECT_EQ(again.cmdGetObj(withId(zl::message(), 1)).get(kName, string()), "a2");
  EXPECT_EQ(again.cmdGetObj(withId(zl::message(), 2)).get(kName, string()), "d");
}

TEST_F(AMapTest, RestoreCheckDropsRefusedRecordsButKeepsThemInTheFile) {
  {
    // The records are written through a bare store, because a table would refuse value 13 only on
    // restore and could not hand out id 9999 at all.
    zl::Store s("/zelu/store/restore");
    s.set(1, fields("ok", 1));
    s.set(2, fields("bad", 13));
    s.set(3, fields("ok", 3));
    s.set(9999, fields("out of range", 1));
  }
  Checked t("/zelu/store/restore", 1, 100);
  t.init();
  // Objects 1 and 3 remain: 2 is refused by checkRestore and 9999 lies outside 1 to 100.
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.find(2), nullptr);
  EXPECT_TRUE(t.store().has(2));
  EXPECT_TRUE(t.store().has(9999));
  // The dropped id is free again.
  unsigned id = 0;
  EXPECT_TRUE(t.freeId(id));
  EXPECT_EQ(id, 2u);
}

TEST_F(AMapTest, GetAllPagesByCookieLimitAndSize) {
  // With a null path no store is opened and the objects live in memory only.
  AMap t(nullptr, 10, 1000);
  attach(&t);
  // The adds take the ids 10 to 259 without a gap, which the cookie and order tests below count
  // on.
  for (unsigned i = 0; i < 250; ++i) t.cmdAddObj(fields("x", i));
  takeNotices();

  struct Case {
    const char* what;
    unsigned limit;  // 0 = absent
    // Objects expected on the first page. An absent limit and limits above 100 all come out as
    // 100.
    size_t firstPage;
  } cases[] = {{"no limit", 0, 100}, {"limit 1", 1, 1}, {"limit 37", 37, 37},
               {"limit 100", 100, 100}, {"limit 101", 101, 100}, {"limit huge", 0xffffffffu, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned> seen;
    zl::message req;
    if (c.limit) req.set(STD_LIMIT, c.limit);
    // Limit 1 needs 250 pages, so 300 is enough for every case and still ends the loop if the
    // cookie stops moving on.
    for (int pages = 0; pages < 300; ++pages) {
      zl::message page = t.cmdGetAll(req);
      ASSERT_FALSE(zl::isError(page));
      const vector<zl::message>* list = page.find(STD_LIST);
      ASSERT_NE(list, nullptr);
      if (pages == 0) {
        EXPECT_EQ(list->size(), c.firstPage);
      }
      for (const zl::message& m : *list) seen.push_back(m.get(STD_ID, 0u));
      if (!page.has(STD_COOKIE)) break;
      // The cookie is the id of the next object, inclusive.
      EXPECT_EQ(page.get(STD_COOKIE, 0u), seen.back() + 1);
      req.set(STD_COOKIE, page.get(STD_COOKIE, 0u));
    }
    ASSERT_EQ(seen.size(), 250u);
    // The size and this comparison together show that no object is lost or repeated between pages.
    // With limit 37 that means six full pages and one of 28.
    for (unsigned i = 0; i < 250; ++i) EXPECT_EQ(seen[i], 10 + i);
  }

  // A cookie for an object that vanished between pages.
  zl::message first = t.cmdGetAll(zl::message());
  unsigned cookie = first.get(STD_COOKIE, 0u);
  // Removes the very object the next page would start with, id 110.
  t.cmdRemoveObj(withId(zl::message(), cookie));
  zl::message req;
  req.set(STD_COOKIE, cookie);
  EXPECT_EQ(zl::getErrno(t.cmdGetAll(req)), ERR_NOTFOUND);
  EXPECT_FALSE(zl::isError(t.cmdStopGetAll(req)));

  // Big objects: pages stop at 0x4000 bytes but always hold one object.
  AMap big(nullptr, 1, 100);
  // 0x4000 is 16384, so one huge name is over the page size alone. Two mid names make 12000 and
  // fit, while a third would make 18000.
  std::string huge(20000, 'h'), mid(6000, 'm');
  zl::message a;
  a.set(kName, huge.c_str());
  big.cmdAddObj(a);
  zl::message b;
  b.set(kName, mid.c_str());
  for (int i = 0; i < 4; ++i) big.cmdAddObj(b);
  zl::message p1 = big.cmdGetAll(zl::message());
  EXPECT_EQ(p1.find(STD_LIST)->size(), 1u);
  zl::message req2;
  req2.set(STD_COOKIE, p1.get(STD_COOKIE, 0u));
  zl::message p2 = big.cmdGetAll(req2);
  // Four mid objects are left, so the page ends because of its size and not because the table
  // does.
  EXPECT_EQ(p2.find(STD_LIST)->size(), 2u);
  // The extra 64 bytes leave room for what the page holds besides its objects.
  EXPECT_LE(p2.max_length(), 0x4000u + 64);
  detach();
}

TEST_F(AMapTest, ProgramChangesAreStoredAndAnnouncedAndRangeEnds) {
  // The range 5 to 7 has three ids, so three adds fill it.
  AMap t("/zelu/store/prog", 5, 7);
  t.init();
  attach(&t);
  for (int i = 0; i < 3; ++i) {
    PlainObject* o = new PlainObject;
    // The values 0, 1, 2 go to the ids 5, 6, 7, which is why object 6 starts with value 1.
    o->fields() = fields("p", unsigned(i));
    EXPECT_TRUE(t.add(o));
  }
  PlainObject* extra = new PlainObject;
  EXPECT_FALSE(t.add(extra));  // the range is full
  // A failed add does not take the object, so the test still has to delete it.
  delete extra;
  EXPECT_EQ(zl::getErrno(t.cmdAddObj(fields("x", 1))), ERR_FAILED);
  // Only the three accepted adds are announced; neither refusal on the full range sends a notice.
  EXPECT_EQ(takeNotices().size(), 3u);

  PlainObject* o = static_cast<PlainObject*>(t.find(6));
  o->fields().set(kValue, 66u);
  t.changed(o, false);  // announced, not stored
  EXPECT_EQ(takeNotices().size(), 1u);
  // The field was changed in the live object alone, so the store still has the value written by
  // add.
  EXPECT_EQ(t.store().get(6).get(kValue, 0u), 1u);
  t.storeObj(o);
  EXPECT_EQ(t.store().get(6).get(kValue, 0u), 66u);
  // storeObj has written 66 by now but sends no notice, the opposite of the changed call above.
  EXPECT_TRUE(takeNotices().empty());
  // The table destroys the object here, so its pointer must not be used afterwards.
  t.remove(t.find(5));
  auto n = takeNotices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0][0].get(STD_REMOVED, 0u), 1u);
  EXPECT_FALSE(t.store().has(5));
  detach();
}

}  // namespace
