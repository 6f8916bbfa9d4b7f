// zl::ASecMap: ids, the commands with and without a store file, checks,
// notices, undo records, persistence, paging and the listing order, and the
// records' own identity (intrusive links, destruction).
#include "platform/qmsg/asecmap.h"

#include "core/sectree.h"
#include "platform/qbox/tests/fixture.h"
#include "platform/qmsg/table_core.h"

namespace {

using tabletest::fields;
using tabletest::kName;
using tabletest::kValue;
using tabletest::withId;

unsigned valueOf(const zl::ASecMap::Entry* e) {
  zl::message m;
  e->save(m, SAVE_DEFAULT);
  return m.get(kValue, 0u);
}

// Refuses values >= 100 on add and set, 13 on restore, "keep" on remove.
class Checked : public zl::ASecMap {
 public:
  Checked(const char* path, unsigned lo, unsigned hi) : ASecMap(path, lo, hi, false) {}
  zl::message checkRestore(Entry* e) override {
    return valueOf(e) == 13 ? zl::failedMsg("bad record") : zl::message();
  }
  zl::message checkAdd(Entry* e) override { return limit(e); }
  zl::message checkSet(Entry* e, Entry* old) override {
    lastOld = valueOf(old);
    return limit(e);
  }
  zl::message checkRemove(Entry* e) override {
    zl::message m;
    e->save(m, SAVE_DEFAULT);
    return m.get(kName, string()) == "keep" ? zl::failedMsg("can not remove") : zl::message();
  }
  void afterAdd(Entry*) override { ++events; }
  void afterSet(Entry*) override { ++events; }
  void afterRemove(Entry*) override { ++events; }
  static zl::message limit(Entry* e) {
    return valueOf(e) >= 100 ? zl::errorMsg(ERR_INVALID, "too big") : zl::message();
  }
  unsigned lastOld = 0;
  int events = 0;
};

// Keeps the undo records it receives.
class UndoSink : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == CMD_UNDO_RECORD) records.push_back(req);
    return zl::message();
  }
  std::vector<zl::message> records;
};

class ASecMapTest : public tabletest::TableFixture {};

TEST_F(ASecMapTest, StoredTableTakesBusChangesWithChecksNoticesUndoAndStore) {
  UndoSink undo;
  looper_->addHandler(3, &undo);
  zl::TableCore::setUndoPath(vector<unsigned>{looper_->service(), 3});
  Checked t("/zelu/store/secmap", 0, 0xfffffffdu);
  t.init();
  attach(&t);

  // Ids: the lowest free ones, from the bottom of the range (0 here).
  for (unsigned i = 0; i < 3; ++i) {
    zl::message r = t.cmdAddObj(fields("n", i + 1));
    ASSERT_FALSE(zl::isError(r));
    EXPECT_EQ(r.get(STD_ID, 99u), i);
  }
  auto notices = takeNotices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2][0].get(STD_ID, 99u), 2u);
  EXPECT_EQ(notices[2][0].get(kValue, 0u), 3u);

  // Refused add: nothing kept, nothing sent.
  EXPECT_EQ(zl::getErrno(t.cmdAddObj(fields("big", 500))), ERR_INVALID);
  EXPECT_EQ(t.count(), 3u);

  // Set: the check sees the old values; a refused set is rolled back.
  EXPECT_FALSE(zl::isError(t.cmdSetObj(withId(fields("one", 10), 1))));
  EXPECT_EQ(t.lastOld, 2u);
  EXPECT_EQ(zl::getErrno(t.cmdSetObj(withId(fields("one", 200), 1))), ERR_INVALID);
  zl::message got = t.cmdGetObj(withId(zl::message(), 1));
  EXPECT_EQ(got.get(kValue, 0u), 10u);
  EXPECT_EQ(got.get(STD_ID, 99u), 1u);

  // Remove 0; the next add takes 0 again. A refused remove keeps the record.
  EXPECT_FALSE(zl::isError(t.cmdRemoveObj(withId(zl::message(), 0))));
  EXPECT_EQ(t.cmdAddObj(fields("keep", 4)).get(STD_ID, 99u), 0u);
  EXPECT_TRUE(zl::isError(t.cmdRemoveObj(withId(zl::message(), 0))));
  EXPECT_NE(t.find(0), nullptr);
  notices = takeNotices();
  ASSERT_EQ(notices.size(), 3u);  // set, remove, add
  EXPECT_EQ(notices[1][0].get(STD_ID, 99u), 0u);
  EXPECT_EQ(notices[1][0].get(STD_REMOVED, 0u), 1u);
  EXPECT_EQ(t.events, 6);  // 4 adds, 1 set, 1 remove

  // Undo records: the inverse command addressed to the table.
  pump();
  ASSERT_EQ(undo.records.size(), 6u);
  const zl::message& setUndo = undo.records[3];
  EXPECT_EQ(setUndo.get(UNDO_TEXT, string()), "changed item");
  const zl::message* inv = setUndo.find(UNDO_COMMAND);
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->get(SYS_CMD, 0u), CMD_SETOBJ);
  EXPECT_EQ(inv->get(kValue, 0u), 2u);
  vector<uint32_t> to = inv->get(SYS_TO);
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(to[0], looper_->service());
  EXPECT_EQ(to[1], 1u);
  EXPECT_EQ(undo.records[4].get(UNDO_TEXT, string()), "removed item");
  EXPECT_EQ(undo.records[4].find(UNDO_COMMAND)->get(SYS_CMD, 0u), CMD_ADDOBJ);

  struct {
    const char* what;
    zl::message reply;
    unsigned err;
  } errors[] = {
      {"get unknown", t.cmdGetObj(withId(zl::message(), 77)), ERR_NOTFOUND},
      {"set unknown", t.cmdSetObj(withId(fields("x", 1), 77)), ERR_NOTFOUND},
      {"remove unknown", t.cmdRemoveObj(withId(zl::message(), 77)), ERR_NOTFOUND},
      {"get without id", t.cmdGetObj(zl::message()), ERR_NOTFOUND},
      {"move", t.cmdMoveObj(withId(zl::message(), 1)), ERR_NOTIMP},
  };
  for (auto& e : errors) EXPECT_EQ(zl::getErrno(e.reply), e.err) << e.what;
  EXPECT_EQ(t.cmdGetCount(zl::message()).get(STD_COUNT, 0u), 3u);
  detach();
  looper_->removeHandler(3);
  zl::TableCore::setUndoPath(vector<unsigned>());

  // Persistence, and a refused stored record stays in the file.
  {
    zl::Store s("/zelu/store/secmap");
    s.set(7, fields("bad", 13));
    s.set(0xfffffffeu, fields("out of range", 1));
  }
  Checked again("/zelu/store/secmap", 0, 0xfffffffdu);
  again.init();
  ASSERT_EQ(again.count(), 3u);
  EXPECT_EQ(valueOf(again.find(1)), 10u);
  EXPECT_EQ(again.find(7), nullptr);
  EXPECT_TRUE(again.store().has(7));
  EXPECT_TRUE(again.store().has(0xfffffffeu));
}

TEST_F(ASecMapTest, WithoutStoreAnswersReadsAndRefusesChanges) {
  zl::ASecMap t("", 1, 0xfffffffdu, false);
  t.init();
  attach(&t);
  for (unsigned i = 0; i < 3; ++i) {
    zl::PlainSecEntry* e = new zl::PlainSecEntry;
    e->fields() = fields("topic", i);
    ASSERT_TRUE(t.add(e));
    EXPECT_EQ(e->id(), i + 1);
    EXPECT_EQ(e->table(), &t);
  }
  EXPECT_EQ(takeNotices().size(), 3u);  // program adds are announced

  EXPECT_EQ(t.cmdGetObj(withId(zl::message(), 2)).get(kValue, 9u), 1u);
  EXPECT_EQ(t.cmdGetAll(zl::message()).find(STD_LIST)->size(), 3u);
  EXPECT_EQ(t.cmdGetCount(zl::message()).get(STD_COUNT, 0u), 3u);
  zl::message refused[] = {t.cmdAddObj(fields("x", 1)), t.cmdSetObj(withId(fields("x", 1), 1)),
                           t.cmdRemoveObj(withId(zl::message(), 1))};
  for (const zl::message& r : refused) {
    EXPECT_EQ(zl::getErrno(r), ERR_NOTIMP);
    EXPECT_EQ(zl::getError(r), "");
  }
  EXPECT_EQ(t.count(), 3u);
  EXPECT_TRUE(takeNotices().empty());

  // Program changes: changed() announces; remove() announces the removal
  // form; getObject of a gone id answers it too.
  t.changed(t.find(2), false);
  t.remove(t.find(3));
  auto n = takeNotices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0][0].get(STD_ID, 0u), 2u);
  EXPECT_EQ(n[1][0].get(STD_REMOVED, 0u), 1u);
  EXPECT_EQ(t.getObject(3).get(STD_REMOVED, 0u), 1u);
  t.notifyChange(3);
  n = takeNotices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0][0].get(STD_REMOVED, 0u), 1u);
  detach();
}

// A record also kept in the program's own index, ordered by name.
struct ByName : secmap_node {};
class Named : public zl::PlainSecEntry, public ByName {
 public:
  explicit Named(const char* n) { fields().set(kName, n); }
  string key() const { return fields().get(kName, string()); }
};
struct NameLess {
  bool operator()(const Named& a, const Named& b) const { return a.key() < b.key(); }
};
typedef sectree<Named, ByName, NameLess> NameIndex;

TEST_F(ASecMapTest, RecordsHaveTheirOwnIdentity) {
  NameIndex index;
  {
    zl::ASecMap t(nullptr, 5, 8);
    Named* a = new Named("a");
    Named* b = new Named("b");
    Named* c = new Named("c");
    for (Named* n : {c, a, b}) {
      ASSERT_TRUE(t.add(n));
      index.insert_unique(n);
    }
    EXPECT_EQ(c->id(), 5u);
    EXPECT_EQ(&*index.begin(), a);
    EXPECT_FALSE(t.add(a)) << "a record is in one table at most";

    // Destroying a record takes it out of the table by itself; its id is
    // free again, and is the lowest free one. (The program's own index is
    // left with secmap_node::unlink.)
    static_cast<ByName*>(c)->unlink();
    delete c;
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t.find(5), nullptr);
    EXPECT_EQ(t.first(), a);
    EXPECT_EQ(index.size(), 2u);
    unsigned id = 0;
    ASSERT_TRUE(t.freeId(id));
    EXPECT_EQ(id, 5u);

    // The range end: 8 is the last id.
    EXPECT_TRUE(t.addWithId(new zl::PlainSecEntry, 8));
    Named* dup = new Named("dup");
    EXPECT_FALSE(t.addWithId(dup, 8)) << "id taken";
    EXPECT_FALSE(t.addWithId(dup, 9)) << "out of range";
    delete dup;
    EXPECT_TRUE(t.add(new zl::PlainSecEntry));  // 5
    zl::PlainSecEntry* extra = new zl::PlainSecEntry;
    EXPECT_FALSE(t.add(extra)) << "range full";
    delete extra;
    EXPECT_EQ(t.count(), 4u);
    // The table destroys the records still in it: empty the program's index
    // first.
    index.clear();
  }
  EXPECT_TRUE(index.empty());

  // The top of the 32-bit id space.
  zl::ASecMap top(nullptr, 0xfffffffeu, 0xffffffffu);
  EXPECT_TRUE(top.add(new zl::PlainSecEntry));
  EXPECT_TRUE(top.add(new zl::PlainSecEntry));
  zl::PlainSecEntry* over = new zl::PlainSecEntry;
  EXPECT_FALSE(top.add(over));
  EXPECT_NE(top.find(0xffffffffu), nullptr);
  top.remove(top.find(0xfffffffeu));
  EXPECT_TRUE(top.add(over));
  EXPECT_EQ(over->id(), 0xfffffffeu);
}

// Lists in reverse id order for service 34, in id order for everyone else.
class Reversed : public zl::ASecMap {
 public:
  Reversed() : ASecMap("", 1, 1000) {}
  static bool reverse(const zl::message& req) {
    const vector<uint32_t>* from = req.find(SYS_FROM);
    return from && !from->empty() && (*from)[0] == 34;
  }
  Entry* listFirst(const zl::message& req) override {
    if (!reverse(req)) return ASecMap::listFirst(req);
    Entry* last = nullptr;
    for (Entry* e = first(); e; e = next(e)) last = e;
    return last;
  }
  Entry* listNext(const Entry* e, const zl::message& req) override {
    if (!reverse(req)) return ASecMap::listNext(e, req);
    Entry* prev = nullptr;
    for (Entry* x = first(); x && x != e; x = next(x)) prev = x;
    return prev;
  }
};

std::vector<unsigned> listAll(zl::ASecMap& t, zl::message req, size_t* firstPage = nullptr) {
  std::vector<unsigned> seen;
  for (int pages = 0; pages < 500; ++pages) {
    zl::message page = t.cmdGetAll(req);
    EXPECT_FALSE(zl::isError(page));
    const vector<zl::message>* list = page.find(STD_LIST);
    if (!list) break;
    if (pages == 0 && firstPage) *firstPage = list->size();
    for (const zl::message& m : *list) seen.push_back(m.get(STD_ID, 0u));
    if (!page.has(STD_COOKIE)) break;
    req.set(STD_COOKIE, page.get(STD_COOKIE, 0u));
  }
  return seen;
}

TEST_F(ASecMapTest, GetAllPagesInTheListingOrderOfTheRequest) {
  Reversed t;
  for (unsigned i = 0; i < 250; ++i) {
    zl::PlainSecEntry* e = new zl::PlainSecEntry;
    e->fields() = fields("x", i);
    ASSERT_TRUE(t.add(e));
  }
  struct Case {
    const char* what;
    unsigned limit;  // 0 = absent
    size_t firstPage;
  } cases[] = {{"no limit", 0, 100}, {"limit 1", 1, 1}, {"limit 37", 37, 37},
               {"limit 101", 101, 100}, {"limit huge", 0xffffffffu, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zl::message req;
    if (c.limit) req.set(STD_LIMIT, c.limit);
    size_t first = 0;
    std::vector<unsigned> seen = listAll(t, req, &first);
    EXPECT_EQ(first, c.firstPage);
    ASSERT_EQ(seen.size(), 250u);
    for (unsigned i = 0; i < 250; ++i) EXPECT_EQ(seen[i], i + 1);

    req.set(SYS_FROM, vector<uint32_t>{34, 1});
    seen = listAll(t, req);
    ASSERT_EQ(seen.size(), 250u);
    for (unsigned i = 0; i < 250; ++i) EXPECT_EQ(seen[i], 250 - i);
  }

  // A cookie naming a record that went away.
  zl::message page = t.cmdGetAll(zl::message());
  unsigned cookie = page.get(STD_COOKIE, 0u);
  EXPECT_EQ(cookie, 101u);
  t.remove(t.find(cookie));
  zl::message req;
  req.set(STD_COOKIE, cookie);
  EXPECT_EQ(zl::getErrno(t.cmdGetAll(req)), ERR_NOTFOUND);
  EXPECT_FALSE(zl::isError(t.cmdStopGetAll(req)));
  // The page call the programs use directly.
  zl::message p = t.getAllPage(102, 2, SAVE_DEFAULT);
  ASSERT_EQ(p.find(STD_LIST)->size(), 2u);
  EXPECT_EQ(p.get(STD_COOKIE, 0u), 104u);

  // Pages stop at 0x4000 bytes but always hold one record.
  zl::ASecMap big(nullptr, 1, 100);
  std::string huge(20000, 'h'), mid(6000, 'm');
  zl::PlainSecEntry* h = new zl::PlainSecEntry;
  h->fields().set(kName, huge.c_str());
  big.add(h);
  for (int i = 0; i < 4; ++i) {
    zl::PlainSecEntry* m = new zl::PlainSecEntry;
    m->fields().set(kName, mid.c_str());
    big.add(m);
  }
  zl::message p1 = big.cmdGetAll(zl::message());
  EXPECT_EQ(p1.find(STD_LIST)->size(), 1u);
  zl::message req2;
  req2.set(STD_COOKIE, p1.get(STD_COOKIE, 0u));
  zl::message p2 = big.cmdGetAll(req2);
  EXPECT_EQ(p2.find(STD_LIST)->size(), 2u);
  EXPECT_LE(p2.max_length(), 0x4000u + 64);
}

TEST_F(ASecMapTest, AnswersOverTheBus) {
  zl::ASecMap t("/zelu/store/bus", 1, 100);
  t.init();
  attach(&t);
  zl::message add = fields("over the bus", 5);
  add.set(SYS_TO, vector<uint32_t>{looper_->service(), 1});
  zl::message r = sink_.exchangeCmd(add, CMD_ADDOBJ, 2000);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(STD_ID, 0u), 1u);
  zl::message get;
  get.set(SYS_TO, vector<uint32_t>{looper_->service(), 1});
  get.set(STD_ID, 1u);
  r = sink_.exchangeCmd(get, CMD_GETOBJ, 2000);
  EXPECT_EQ(r.get(kName, string()), "over the bus");
  auto n = takeNotices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0][0].get(kValue, 0u), 5u);
  EXPECT_TRUE(zl::Store("/zelu/store/bus").has(1));
  detach();
}

}  // namespace
