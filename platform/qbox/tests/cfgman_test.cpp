// CfgMan: what users may set, what gets shown, refusals and roll-back,
// scheduled and direct updates, planted items and removal, the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/qbox/cfgman.h"
#include "platform/qbox/tests/fixture.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/store.h"

namespace {

using tabletest::TableFixture;

// Drives a CfgMan through its commands and scheduled updates and compares what it holds in memory,
// shows to users, announces and writes to disk. The fixture's make() builds the manager with a
// change callback that logs into calls, can refuse a change through refuse, and can act on the
// item through onChange. Scheduled updates take effect when the loop runs, so tests call pump() or
// settle() before looking at results, while user commands are checked right after they return.
// onDisk() opens the file with a separate store, so it sees what was really written rather than
// the manager's memory.
const zl::u32_id kNum(0x10);            // config
const zl::string_id kText(0x11);        // config and state
const zl::raw_id kSecret(0x12);         // config, write-only
const zl::bool_id kUp(0x13);            // state
const uint32_t kConfig[] = {kNum.tagged(), kText.tagged(), kSecret.tagged()};
// kText is in the config list as well, so one item can hold a config value and a state value under
// the same id. It also stands here twice, which gives the merge a duplicate; the count of 3 passed
// in make() includes both entries.
const uint32_t kState[] = {kText.tagged(), kUp.tagged(), kText.tagged()};

// One run of the change callback: the item's id and a copy of the changed field ids, kept for
// checks after the callback has returned.
struct Call {
  unsigned id;
  std::vector<unsigned> changed;
};

class CfgManTest : public TableFixture {
 protected:
  // The callback, the field lists and the write-only mark are set before setStore(), because
  // setStore() loads the stored items and runs the callback for them. A test that calls make() a
  // second time relies on this.
  void make() {
    man = new CfgMan();
    man->setChangeCallback([this](CfgMan* m, CfgItem* item, const vector<unsigned>& changed, zl::message& reply) {
      calls.push_back({item->id(), std::vector<unsigned>(changed.begin(), changed.end())});
      // An error put into the reply is what refuses the change; the call has been logged by then,
      // so refused changes show up in calls too.
      if (refuse) reply = zl::errorMsg(ERR_FAILED, "refused");
      if (onChange) onChange(m, item);
    });
    man->mergeConfigIds(kConfig, 3);
    man->mergeStateIds(kState, 3);
    man->addWriteOnly(kSecret.tagged());
    attach(man);
    man->setStore("/zelu/store/cfgtest", false);
  }
  // The manager is detached from the fixture before it is deleted. A test may have deleted it
  // already and set man to null, which delete accepts.
  void TearDown() override {
    detach();
    delete man;
    TableFixture::TearDown();
  }
  zl::message add(zl::message m) { return man->cmdAddObj(m); }
  // Runs the loop until the updates are applied and written (10 s at most).
  void settle() {
    pump();
    for (int i = 0; i < 2000 && (man->updatesPending() || man->store().dirty()); ++i)
      looper_->runner().runOnce(5);
  }
  // The records on disk now, read by a store of its own.
  std::vector<std::pair<unsigned, unsigned>> onDisk(bool* whole = nullptr) {
    zl::Store disk;
    bool ok = disk.open("/zelu/store/cfgtest");
    // Both parts are needed: the file must open, and the store must not have found damage while
    // reading it.
    if (whole) *whole = ok && !disk.damaged();
    std::vector<std::pair<unsigned, unsigned>> out;
    for (unsigned id : disk.ids()) out.push_back({id, disk.get(id).get(kNum, 0u)});
    return out;
  }

  CfgMan* man = nullptr;
  std::vector<Call> calls;
  bool refuse = false;
  std::function<void(CfgMan*, CfgItem*)> onChange;
};

TEST_F(CfgManTest, UsersSetConfigFieldsOnlyAndNeverSeeWriteOnlyOnes) {
  make();
  zl::message m;
  m.set(kNum, 5u);
  m.set(kSecret, vector<unsigned char>{1, 2, 3});
  m.set(kUp, true);                    // a state field: not the user's
  // A field id is its number together with its type, so the number of kNum with a string type is a
  // different field and is not in the config list.
  m.set(zl::string_id(kNum.num), "x");  // right number, wrong type
  m.set(STD_NAME, "n1");
  m.set(STD_REMOVED, 1u);              // the mark is the manager's
  zl::message r = add(m);
  ASSERT_FALSE(zl::isError(r));
  unsigned id = r.get(STD_ID, 0u);
  CfgItem* item = man->find(id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->config().get(kNum, 0u), 5u);
  EXPECT_TRUE(item->config().has(kSecret));
  EXPECT_FALSE(item->config().has(kUp));
  EXPECT_FALSE(item->config().has(zl::string_id(kNum.num)));
  EXPECT_FALSE(item->inactive());

  // The secret is in no get, get-all or notice.
  zl::message req;
  req.set(STD_ID, id);
  std::vector<zl::message> shown = {man->cmdGetObj(req), man->getObject(id)};
  zl::message all = man->cmdGetAll(zl::message());
  for (const zl::message& o : all.get(STD_LIST)) shown.push_back(o);
  for (const auto& n : takeNotices())
    for (const zl::message& o : n) shown.push_back(o);
  // The two gets give two messages, the get-all list at least one and the add's notice at least
  // one. Fewer than 4 would mean that one of these paths was not checked at all.
  ASSERT_GE(shown.size(), 4u);
  for (const zl::message& o : shown) {
    EXPECT_FALSE(o.has(kSecret));
    EXPECT_FALSE(o.has(STD_REMOVED));
  }
  EXPECT_EQ(shown[0].get(kNum, 0u), 5u);
  EXPECT_EQ(shown[0].get(STD_NAME), string("n1"));
}

TEST_F(CfgManTest, RefusedChangesLeaveNothingBehind) {
  make();
  zl::message m;
  m.set(kNum, 1u);
  unsigned id = add(m).get(STD_ID, 0u);
  ASSERT_NE(id, 0u);
  // Set after the first add, so that one item with value 1 exists as the state each refused
  // command must leave in place.
  refuse = true;
  struct Case {
    const char* what;
    unsigned cmd;
  } cases[] = {{"add", CMD_ADDOBJ}, {"set", CMD_SETOBJ}, {"remove", CMD_REMOVEOBJ}};
  for (const Case& c : cases) {
    zl::message req;
    req.set(STD_ID, id);
    // The value 9 differs from the stored 1, so a set that was not rolled back would show in the
    // checks below.
    req.set(kNum, 9u);
    zl::message r = c.cmd == CMD_ADDOBJ ? man->cmdAddObj(req)
                    : c.cmd == CMD_SETOBJ ? man->cmdSetObj(req)
                                          : man->cmdRemoveObj(req);
    EXPECT_TRUE(zl::isError(r)) << c.what;
    EXPECT_EQ(zl::getError(r), string("refused")) << c.what;
    EXPECT_EQ(man->getObjectCount(), 1) << c.what;
    EXPECT_EQ(man->find(id)->config().get(kNum, 0u), 1u) << c.what;
    EXPECT_FALSE(man->find(id)->inactive()) << c.what;
  }
  EXPECT_EQ(man->store().ids().size(), 1u);
}

TEST_F(CfgManTest, ScheduledUpdatesRunLaterAndOnlyWhenSomethingChanges) {
  make();
  zl::message m;
  m.set(kNum, 1u);
  m.set(kText, "cfg");
  unsigned id = add(m).get(STD_ID, 0u);
  calls.clear();

  zl::message cfg, st;
  cfg.set(kNum, 2u);
  st.set(kText, "state");
  st.set(kUp, true);
  man->scheduleUpdate(id, cfg, st, vector<uint32_t>(), zl::message());
  EXPECT_TRUE(calls.empty());  // not inside the call
  pump();
  ASSERT_EQ(calls.size(), 1u);
  // The change set holds bare field numbers, while the id lists and the drop sets take tagged ids.
  // Config and state changes of one update arrive in a single callback.
  EXPECT_EQ(calls[0].changed, (std::vector<unsigned>{kNum.num, kText.num, kUp.num}));
  CfgItem* item = man->find(id);
  EXPECT_EQ(item->get(kText), string("state"));  // state first
  EXPECT_EQ(item->config().get(kText), string("cfg"));

  // The same values again change nothing: no callback.
  man->scheduleUpdate(id, cfg, st, vector<uint32_t>(), zl::message());
  pump();
  EXPECT_EQ(calls.size(), 1u);

  // Drops: SYS_DROP inside the state message, and the drop set.
  zl::message drop;
  // This drops the state's kText, so get() falls back to the config value "cfg". The separate drop
  // set in the next call removes kNum from the config.
  drop.set(SYS_DROP, vector<uint32_t>{kText.tagged()});
  man->scheduleUpdate(id, zl::message(), drop, vector<uint32_t>{kNum.tagged()}, zl::message());
  pump();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(item->get(kText), string("cfg"));
  EXPECT_FALSE(item->config().has(kNum));

  // Only the config goes to the store.
  zl::message rec = man->store().get(id);
  EXPECT_FALSE(rec.has(kUp));
  EXPECT_EQ(rec.get(kText), string("cfg"));
}

TEST_F(CfgManTest, DirectStateUpdatesJoinTheRunningChange) {
  make();
  onChange = [](CfgMan* m, CfgItem* item) {
    zl::message st;
    st.set(kUp, true);
    // Passing the running change set adds the state to the change being made: the value is
    // readable at once, goes out in the add's notice and causes no second callback.
    m->directUpdateState(item, st, m->currentChangeSet());
    EXPECT_TRUE(item->get(kUp, false));
  };
  zl::message m;
  m.set(kNum, 1u);
  unsigned id = add(m).get(STD_ID, 0u);
  auto notices = takeNotices();
  ASSERT_FALSE(notices.empty());
  EXPECT_TRUE(notices.back()[0].get(kUp, false));
  EXPECT_TRUE(man->find(id)->state().get(kUp, false));
  EXPECT_EQ(calls.size(), 1u);  // no second callback
}

TEST_F(CfgManTest, PlantedItemsShowOnceLiveAndGoWhenReleased) {
  make();
  int object = 0;
  // A planted item starts out inactive: it can be found by id, but is neither counted nor stored
  // until an update sets STD_REMOVED to 0.
  CfgItem* item = man->plant(false, &object);
  ASSERT_NE(item, nullptr);
  unsigned id = item->id();
  EXPECT_TRUE(item->inactive());
  EXPECT_EQ(man->getObjectCount(), 0);
  EXPECT_TRUE(man->store().ids().empty());

  zl::message cfg;
  cfg.set(STD_REMOVED, 0u);
  cfg.set(kNum, 7u);
  man->scheduleUpdate(id, cfg, zl::message(), vector<uint32_t>(), zl::message());
  pump();
  EXPECT_FALSE(man->find(id)->inactive());
  EXPECT_EQ(man->getObjectCount(), 1);
  EXPECT_EQ(man->store().ids().size(), 1u);
  EXPECT_EQ(man->find(id)->object(), &object);

  // Release: detach, then mark removed.
  man->find(id)->detach();
  zl::message rm;
  rm.set(STD_REMOVED, 1u);
  man->scheduleUpdate(id, rm, zl::message(), vector<uint32_t>(), zl::message());
  takeNotices();
  pump();
  EXPECT_EQ(man->find(id), nullptr);
  EXPECT_TRUE(man->store().ids().empty());
}

TEST_F(CfgManTest, ARemovedItemThatKeepsItsObjectStaysHiddenUntilTheMarkIsHandedBack) {
  int object = 0;
  make();
  onChange = [&](CfgMan*, CfgItem* item) {
    if (!item->inactive()) item->attach(&object);
  };
  zl::message m;
  m.set(kNum, 1u);
  unsigned id = add(m).get(STD_ID, 0u);
  zl::message req;
  req.set(STD_ID, id);
  EXPECT_FALSE(zl::isError(man->cmdRemoveObj(req)));
  ASSERT_NE(man->find(id), nullptr);  // the object still holds it
  EXPECT_EQ(man->getObjectCount(), 0);
  EXPECT_TRUE(zl::isError(man->cmdGetObj(req)));
  EXPECT_TRUE(man->store().ids().empty());

  man->find(id)->detach();
  // The mark is handed back through the drop set, with both messages empty. Since the object is
  // already detached, the item goes away instead of becoming live again.
  man->scheduleUpdate(id, zl::message(), zl::message(), vector<uint32_t>{CfgMan::REMOVED_TAG}, zl::message());
  pump();
  EXPECT_EQ(man->find(id), nullptr);
}

TEST_F(CfgManTest, StoredItemsComeBackWithTheirCallbackAndTheFileIsPrivate) {
  make();
  zl::message m;
  m.set(kNum, 3u);
  m.set(kSecret, vector<unsigned char>{9});
  unsigned id = add(m).get(STD_ID, 0u);
  zl::message st;
  st.set(kUp, true);
  man->scheduleUpdate(id, zl::message(), st, vector<uint32_t>(), zl::message());
  pump();
  detach();
  delete man;
  // If the check of the file below ends the test early, TearDown() must not delete the old manager
  // a second time.
  man = nullptr;

  struct stat sb;
  ASSERT_EQ(stat((root_ + "/zelu/store/cfgtest").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  calls.clear();
  make();
  // calls was emptied just before make(), so this one call comes from loading the stored item.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  CfgItem* item = man->find(id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->config().get(kNum, 0u), 3u);
  ASSERT_EQ(item->config().get(kSecret).size(), 1u);
  EXPECT_EQ(item->config().get(kSecret)[0], 9);
  EXPECT_FALSE(item->state().has(kUp));  // state is not stored
  EXPECT_EQ(man->getObjectCount(), 1);
}

TEST_F(CfgManTest, ManyUpdatesInOnePassAreOneWholeWriteOfTheCurrentRecords) {
  make();
  std::vector<unsigned> ids;
  for (unsigned i = 0; i < 3; ++i) {
    zl::message m;
    m.set(kNum, i);
    ids.push_back(add(m).get(STD_ID, 0u));
  }
  // Taken after the three adds, which save on their own, so the difference counts just the
  // scheduled updates.
  unsigned before = man->store().saveCount();
  for (unsigned round = 1; round <= 20; ++round)
    for (unsigned id : ids) {
      zl::message cfg, st;
      // Each round gives a new value, so every update is a real change: 20 rounds of 3 items make
      // 60 callbacks on top of the 3 from the adds. The last round leaves 100 * 20 + id, the 2000
      // + id expected on disk.
      cfg.set(kNum, 100 * round + id);
      st.set(kUp, round % 2 == 0);  // state changes too: never stored
      man->scheduleUpdate(id, cfg, st, vector<uint32_t>(), zl::message());
    }
  settle();
  EXPECT_EQ(calls.size(), 3u + 60u);
  EXPECT_EQ(man->store().saveCount(), before + 1);
  bool whole = false;
  std::vector<std::pair<unsigned, unsigned>> want;
  for (unsigned id : ids) want.push_back({id, 2000 + id});
  EXPECT_EQ(onDisk(&whole), want);
  EXPECT_TRUE(whole);

  // Passes that change nothing write nothing.
  settle();
  EXPECT_EQ(man->store().saveCount(), before + 1);

  // Changes applied but not yet written go out on the exit path.
  zl::message cfg;
  cfg.set(kNum, 7u);
  // The loop below waits for the update to be applied but, unlike settle(), not for the store to
  // be written; cmdShutdown() has to write what is left.
  man->scheduleUpdate(ids[0], cfg, zl::message(), vector<uint32_t>(), zl::message());
  while (man->updatesPending()) looper_->runner().runOnce(5);
  man->cmdShutdown();
  EXPECT_EQ(onDisk()[0], (std::pair<unsigned, unsigned>{ids[0], 7u}));
}

// What a user command's reply confirms is in the file when the reply goes
// out: a process killed right after it loses nothing it confirmed. The check
// reads the file before the loop runs again.
TEST_F(CfgManTest, AUserChangeIsInTheFileBeforeItsReply) {
  make();
  zl::message m;
  m.set(kNum, 1u);
  unsigned id = add(m).get(STD_ID, 0u);
  ASSERT_NE(id, 0u);
  struct Case {
    const char* what;
    unsigned cmd;
    // The cases build on each other, so their order matters. With id 1, the add gives {1,1} {2,5},
    // the set {1,5} {2,5} and the remove {2,5}.
    std::vector<std::pair<unsigned, unsigned>> want;
  } cases[] = {
      {"add", CMD_ADDOBJ, {{id, 1u}, {id + 1, 5u}}},
      {"set", CMD_SETOBJ, {{id, 5u}, {id + 1, 5u}}},
      {"remove", CMD_REMOVEOBJ, {{id + 1, 5u}}},
  };
  for (const Case& c : cases) {
    zl::message req;
    // The same request serves all three commands. The add does not take over this id, which is in
    // use, and the new item gets id + 1.
    req.set(STD_ID, id);
    req.set(kNum, 5u);
    zl::message r = c.cmd == CMD_ADDOBJ ? man->cmdAddObj(req)
                    : c.cmd == CMD_SETOBJ ? man->cmdSetObj(req)
                                          : man->cmdRemoveObj(req);
    ASSERT_FALSE(zl::isError(r)) << c.what;
    bool whole = false;
    EXPECT_EQ(onDisk(&whole), c.want) << c.what;
    EXPECT_TRUE(whole) << c.what;
  }
}

}  // namespace
