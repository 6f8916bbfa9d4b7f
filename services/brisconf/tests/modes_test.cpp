// The feature-module framework and the mode manager, in this process's loop
// (the manager is the loop) against a table stand-in at service 20: [20,0]
// one radio and one Ethernet port, [20,2] two radios and one port, [20,1] the
// table the test modules write (object 1: u32 1 = the value, u32 5 = usable;
// object 2: u32 1 = the second value).
#include <chrono>
#include <functional>
#include <memory>

#include "platform/qmsg/store.h"
#include "services/brisconf/mods/identity_mod.h"
#include "services/brisconf/mod.h"
#include "services/brisconf/mods/upgrade_check_mod.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/tests/brisconf_env.h"

namespace {

using bristest::Env;
using namespace brisconf;

const zl::u32_id F1(1), F5(5), VALUE(100), DOUBLE(101), SECOND(102);
const zl::string_id KEY(103);

const char* kFixture = R"({"tables": [
  {"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1}, {"id": 2, "u32:0x10001": 35, "u32:2001": 1}]},
  {"handler": 2, "objects": [{"id": 1, "u32:0x10001": 1}, {"id": 2, "u32:0x10001": 35, "u32:2001": 1},
                             {"id": 3, "u32:0x10001": 35, "u32:2001": 2}]},
  {"handler": 1, "objects": [{"id": 1, "u32:1": 10, "u32:5": 1}, {"id": 2, "u32:1": 3}]}]})";

// Object 1's value as record field 100, written back with a waited set; a
// condition of the mode while object 1's u32 5 is set.
class ValueMod : public Mod {
 public:
  ValueMod(SetupMode* owner, ObjMap* t) : Mod(owner), t_(t) { watch(t); }
  bool validate(const zl::message& req, zl::message& error) override {
    if (req.get(VALUE, 0u) <= 1000) return true;
    error = zl::errorMsg(ERR_INVALID, "value too big");
    return false;
  }
  bool apply(const RequestIdentity& who, const zl::message& rec, const zl::message& next) override {
    if (next.get(VALUE, 0u) == rec.get(VALUE, 0u)) return false;
    zl::message f;
    f.set(F1, next.get(VALUE, 0u));
    return writeWaited(*t_, who, 1, f) != ObjMirror::NO_ID;
  }
  void read(zl::message& rec) override {
    const zl::message* o = t_->find(1);
    usable_ = o && o->get(F5, 0u) != 0;
    if (o) rec.set(VALUE, o->get(F1, 0u));
  }
  bool isUsable() const override { return usable_; }

 private:
  ObjMap* t_;
  bool usable_ = false;
};

// Built on ValueMod: shows twice its value (read again after it), and writes
// object 2 with a queued set.
class SecondMod : public Mod {
 public:
  SecondMod(SetupMode* owner, ValueMod* base, ObjMap* t) : Mod(owner, base), t_(t) { watch(t); }
  bool apply(const RequestIdentity& who, const zl::message& rec, const zl::message& next) override {
    if (!next.has(SECOND) || next.get(SECOND, 0u) == rec.get(SECOND, 0u)) return false;
    zl::message f;
    f.set(F1, next.get(SECOND, 0u));
    writeQueued(*t_, who, 2, f);
    return true;
  }
  void addSecrets(vector<uint32_t>& tagged) const override { tagged.push_back(KEY.tagged()); }
  void read(zl::message& rec) override {
    rec.set(DOUBLE, rec.get(VALUE, 0u) * 2);
    if (const zl::message* o = t_->find(2)) rec.set(SECOND, o->get(F1, 0u));
  }

 private:
  ObjMap* t_;
};

struct TestMode : SetupMode {
  TestMode(ModeHost* host, ObjMap* t, bool condition) : SetupMode(host), value(this, t), second(this, &value, t) {
    if (condition) addCondition(&value);
  }
  ValueMod value;
  SecondMod second;
};

// One quick-setup process in this test: the manager, the interface mirror,
// the written table and modes 1 (no condition) and 3 (conditional).
struct Process {
  explicit Process(unsigned ifaceHandler = 0) {
    ifaces.bind({20, ifaceHandler});
    things.bind({20, 1});
    m1.reset(new TestMode(&mgr, &things, false));
    m3.reset(new TestMode(&mgr, &things, true));
    mgr.addMode(1, m1.get());
    mgr.addMode(3, m3.get());
    mgr.watchInterfaces(&ifaces);
  }
  ~Process() { mgr.unloadModes(); }
  zl::message ask(unsigned mode, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>{mgr.service(), mode});
    fields.set(SYS_CMD, cmd);
    fields.set(SYS_USER, "alice");
    return client.exchangeMessage(fields, 10000);
  }
  bool pump(std::function<bool()> pred, int ms = 10000) {
    return bristest::waitFor([&] {
      mgr.runner().runOnce(5);
      return pred();
    }, ms);
  }
  // The mirrors and modes outlive the manager (the loop detaches them).
  ObjMap ifaces, things;
  std::unique_ptr<TestMode> m1, m3;
  ModeManager mgr;
  zl::Handler client;
  bool clientAdded = [this] {
    mgr.addHandler(50, &client);
    return true;
  }();
};

class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(20, kFixture);
  }
  zl::message control(uint32_t cmd, zl::message m = zl::message()) {
    return env.command({20}, cmd, m);
  }
  // The stand-in's write log for [20,1]: "id=value" per set.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    zl::message r = control(faketable::CMD_FT_WRITES);
    if (const vector<zl::message>* log = r.find(zl::message_array_id(1)))
      for (const zl::message& e : *log) {
        zl::message req = e.get(zl::message_id(4), zl::message());
        out.push_back(std::to_string(e.get(zl::u32_id(3), 0u)) + "=" + std::to_string(req.get(F1, 0u)) + " " +
                      req.get(SYS_USER, string()).c_str());
      }
    return out;
  }
  unsigned subscriptions(unsigned handler) {
    zl::message m;
    m.set(zl::u32_id(1), handler);
    return control(faketable::CMD_FT_TABLE, m).get(zl::u32_id(1), 0u);
  }
  void rule(const std::string& json) {
    zl::message m;
    m.set(zl::string_id(1), json.c_str());
    ASSERT_FALSE(zl::isError(control(faketable::CMD_FT_RULES, m)));
  }
  Env env;
};

TEST_F(Modes, GetLoadsAndUnloadsOneSecondLater) {
  Process p;
  EXPECT_EQ(p.mgr.caps(), 0x631Eu);
  EXPECT_FALSE(p.mgr.loaded());
  auto start = std::chrono::steady_clock::now();
  zl::message r = p.ask(1, CMD_GET);
  EXPECT_EQ(r.get(VALUE, 0u), 10u);
  EXPECT_EQ(r.get(DOUBLE, 0u), 20u);
  EXPECT_TRUE(p.mgr.loaded());
  EXPECT_EQ(subscriptions(1), 1u);
  ASSERT_TRUE(p.pump([&] { return !p.mgr.loaded(); }, 8000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 990);
  EXPECT_FALSE(p.things.listening());
  EXPECT_TRUE(bristest::waitFor([&] { return subscriptions(1) == 0; }));

  // A subscriber that comes within the second keeps the modes loaded.
  p.ask(1, CMD_GET);
  p.mgr.firstSubscriber();
  p.pump([] { return false; }, 1600);
  EXPECT_TRUE(p.mgr.loaded());
  p.mgr.lastSubscriber();
  EXPECT_FALSE(p.mgr.loaded());
}

TEST_F(Modes, SetWritesWhatDiffersAndStoresTheRequest) {
  {
    Process p;
    zl::message set;
    set.set(VALUE, 20u);
    set.set(SECOND, 7u);
    set.set(KEY, "hunter2hunter2");
    zl::message r = p.ask(1, CMD_SET, set);
    EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
    EXPECT_EQ(p.m1->record().get(DOUBLE, 0u), 40u);  // the dependent was read again
    EXPECT_FALSE(p.m1->record().get(STD_DISABLED, true));
    EXPECT_EQ(p.mgr.active(), 1u);
    ASSERT_TRUE(p.pump([&] { return writes().size() == 2; }));
    EXPECT_EQ(writes(), (std::vector<std::string>{"1=20 alice", "2=7 alice"}));
    // The same request again writes nothing.
    p.ask(1, CMD_SET, set);
    p.pump([] { return false; }, 300);
    EXPECT_EQ(writes().size(), 2u);
    // A set of another mode makes it the active one; the old one is disabled.
    EXPECT_FALSE(zl::isError(p.ask(3, CMD_SET)));
    EXPECT_EQ(p.mgr.active(), 3u);
    EXPECT_TRUE(p.m1->record().get(STD_DISABLED, false));
    EXPECT_FALSE(p.m3->record().get(STD_DISABLED, true));
  }
  zl::Store st;
  ASSERT_TRUE(st.open("/zelu/store/brisconf"));
  EXPECT_EQ(st.get(0xfffffffeu).get(zl::u32_id(1), 9u), 2u);
  EXPECT_EQ(st.get(0).get(VALUE, 0u), 20u);
  EXPECT_TRUE(st.has(2)) << "an empty request is stored too";
  EXPECT_FALSE(st.get(0).has(KEY)) << "secrets are not stored";
  st.close();
  EXPECT_EQ(bristest::readText(env.root + "/zelu/store/brisconf").find("hunter2"), std::string::npos);
  EXPECT_FALSE(st.get(0).has(SYS_USER));
}

TEST_F(Modes, FirstModuleRefusalWritesNothing) {
  Process p;
  zl::message set;
  set.set(VALUE, 5000u);
  set.set(SECOND, 9u);
  zl::message r = p.ask(1, CMD_SET, set);
  EXPECT_TRUE(zl::isError(r));
  EXPECT_EQ(zl::getError(r), "value too big");
  p.pump([] { return false; }, 300);
  EXPECT_TRUE(writes().empty());
  EXPECT_FALSE(p.mgr.store().has(0)) << "no request stored";
  EXPECT_EQ(p.m1->record().get(VALUE, 0u), 10u);
}

// Mends a refusal reported as success: the owner's text is the reply, and
// the transaction still finishes (stored, active).
TEST_F(Modes, OwnerRefusingAWaitedWriteFailsTheSet) {
  rule(R"({"name": "locked", "path": [20, 1], "cmd": "setobj", "match": {"u32:STD_ID": 1}, "refuse": "locked by admin"})");
  Process p;
  zl::message set;
  set.set(VALUE, 30u);
  set.set(SECOND, 8u);
  zl::message r = p.ask(1, CMD_SET, set);
  ASSERT_TRUE(zl::isError(r));
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_EQ(zl::getError(r), "locked by admin");
  EXPECT_EQ(p.mgr.active(), 1u);
  EXPECT_EQ(p.m1->record().get(VALUE, 0u), 10u);  // what the owner really holds
  ASSERT_TRUE(p.pump([&] { return writes().size() == 1; }));
  EXPECT_EQ(writes()[0], "2=8 alice");
}

// Mends a refusal reported as success: a refused queued write shows as a
// note with the record until the next set.
TEST_F(Modes, RefusedQueuedWriteLeavesANote) {
  rule(R"({"name": "ro2", "path": [20, 1], "cmd": "setobj", "match": {"u32:STD_ID": 2}, "refuse": "read-only"})");
  Process p;
  zl::message set;
  set.set(SECOND, 8u);
  EXPECT_FALSE(zl::isError(p.ask(1, CMD_SET, set)));
  zl::message got;
  ASSERT_TRUE(p.pump([&] {
    got = p.ask(1, CMD_GET);
    return got.has(STD_NOTES);
  }));
  EXPECT_EQ(got.get(SECOND, 0u), 3u);  // rolled back
  vector<string> notes = *got.find(STD_NOTES);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(std::string(notes[0].c_str()).find("read-only"), std::string::npos);
  EXPECT_EQ(p.ask(1, CMD_GET).find(STD_NOTES)->size(), 1u) << "notes are rebuilt, not added up";

  zl::message other;
  other.set(VALUE, 11u);
  EXPECT_FALSE(zl::isError(p.ask(1, CMD_SET, other)));
  EXPECT_FALSE(p.ask(1, CMD_GET).has(STD_NOTES));
}

TEST_F(Modes, StaleStoredModeIsReplacedAtLoad) {
  {
    zl::Store st;
    ASSERT_TRUE(st.open("/zelu/store/brisconf"));
    zl::message rec;
    rec.set(zl::u32_id(1), 2u);  // mode 3
    st.set(0xfffffffeu, rec);
    st.close();
  }
  zl::message off;
  off.set(STD_ID, 1u);
  off.set(F5, 0u);
  ASSERT_FALSE(zl::isError(env.command({20, 1}, CMD_SETOBJ, off)));
  Process p;
  p.ask(3, CMD_GET);
  EXPECT_EQ(p.mgr.active(), 1u);
  EXPECT_TRUE(p.m1->active());
  EXPECT_FALSE(p.m3->active());
  zl::Store st;
  ASSERT_TRUE(st.open("/zelu/store/brisconf"));
  EXPECT_EQ(st.get(0xfffffffeu).get(zl::u32_id(1), 9u), 2u) << "kept until the next set";
}

TEST_F(Modes, ActiveModeFollowsTheBoardName) {
  struct Case {
    const char* board;  // nullptr: unset
    unsigned ifaces;    // [20,0] one radio, [20,2] two
    unsigned want;
  };
  const Case cases[] = {
      {nullptr, 0, 1}, {"msh-ax", 0, 13}, {"ap-two", 0, 4}, {"ap-two", 2, 7}, {"walnut", 0, 4},
      {"homebox", 0, 4}, {"hom", 0, 1},   {"ms", 0, 1},     {"ap-twos", 0, 1},
  };
  for (const Case& c : cases) {
    if (c.board)
      setenv("board", c.board, 1);
    else
      unsetenv("board");
    Process p(c.ifaces);
    p.mgr.loadModes();
    EXPECT_EQ(p.mgr.active(), c.want) << (c.board ? c.board : "(none)") << " caps " << p.mgr.caps();
  }
  unsetenv("board");
}

}  // namespace

namespace {

// A manager watching the interfaces of [20,0] with one mode (6) of type M
// built on the object mirrored from `path`; a client handler asks it.
template <class M>
struct OneModeProcess {
  explicit OneModeProcess(const vector<uint32_t>& path) {
    mgr.addHandler(50, &client);
    ifaces.bind({20, 0});
    object.bind(path);
    mode.reset(new M(&mgr, &object));
    mgr.addMode(6, mode.get());
    mgr.watchInterfaces(&ifaces);
  }
  zl::message ask(uint32_t cmd, zl::message f = zl::message()) {
    f.set(SYS_TO, vector<uint32_t>{mgr.service(), 6});
    f.set(SYS_CMD, cmd);
    return client.exchangeMessage(f, 10000);
  }
  bool pump(std::function<bool()> pred) {
    return bristest::waitFor([&] {
      mgr.runner().runOnce(5);
      return pred();
    }, 10000);
  }
  // The mirrors and the mode outlive the manager (the loop detaches them).
  ObjMap ifaces;
  ObjHolder object;
  std::unique_ptr<M> mode;
  ModeManager mgr;
  zl::Handler client;
};

struct IdentityMode : SetupMode {
  IdentityMode(ModeHost* host, ObjHolder* s) : SetupMode(host), identity(this, s) {}
  IdentityMod identity;
};

// The identity name goes to [24,1] field 12 only when a request carries a
// different one; a refusal by the system service brings the old name back
// and leaves a note.
TEST_F(Modes, IdentityName) {
  env.startFake(24, R"({"tables": [{"handler": 1, "record": {"str:12": "router"}}],
      "rules": [{"name": "sets", "path": [24, 1], "cmd": "set", "record": true}]})");
  OneModeProcess<IdentityMode> p({24, 1});
  auto sets = [&] {
    zl::message q;
    q.set(zl::string_id(1), "sets");
    return env.command({24}, faketable::CMD_FT_STATE, q).get(zl::u32_id(2), 0u);
  };
  const zl::string_id NAME(400);
  EXPECT_EQ(p.ask(CMD_GET, zl::message()).get(NAME, string()), "router");

  zl::message other;
  other.set(zl::u32_id(1), 5u);
  EXPECT_FALSE(zl::isError(p.ask(CMD_SET, other)));
  zl::message same;
  same.set(NAME, "router");
  EXPECT_FALSE(zl::isError(p.ask(CMD_SET, same)));
  zl::message renamed;
  renamed.set(NAME, "gateway");
  EXPECT_FALSE(zl::isError(p.ask(CMD_SET, renamed)));
  EXPECT_EQ(p.mode->record().get(NAME, string()), "gateway");
  ASSERT_TRUE(p.pump([&] { return sets() == 1; }));
  p.pump([] { return false; });
  EXPECT_EQ(sets(), 1u) << "only the changed name is written";

  zl::message rule;
  rule.set(zl::string_id(1), R"({"name": "lock", "path": [24, 1], "cmd": "set", "refuse": "identity is locked"})");
  ASSERT_FALSE(zl::isError(env.command({24}, faketable::CMD_FT_RULES, rule)));
  renamed.set(NAME, "third");
  EXPECT_FALSE(zl::isError(p.ask(CMD_SET, renamed)));
  zl::message got;
  ASSERT_TRUE(p.pump([&] {
    got = p.ask(CMD_GET, zl::message());
    return got.has(STD_NOTES);
  }));
  EXPECT_EQ(got.get(NAME, string()), "gateway");
  p.mgr.unloadModes();
}

}  // namespace

namespace {

struct UpgradeMode : SetupMode {
  UpgradeMode(ModeHost* host, ObjHolder* u) : SetupMode(host), upgrade(this, u) {}
  UpgradeCheckMod upgrade;
};

// The upgrade object is followed only while the page is open: from the
// mode's first subscriber until the modes unload.
TEST_F(Modes, UpgradeCheckFollowsFromTheFirstSubscriber) {
  env.startFake(24, R"({"tables": [{"handler": 24, "record": {"u32:5": 0}}]})");
  OneModeProcess<UpgradeMode> p({24, 24});
  const zl::bool_id NEW(1100);
  EXPECT_FALSE(p.ask(CMD_GET).get(NEW, false));
  EXPECT_FALSE(p.object.listening()) << "a get alone does not follow it";

  p.client.subscribe({p.mgr.service(), 6}, CMD_NOTIFY);
  ASSERT_TRUE(p.pump([&] { return p.object.listening(); }));
  zl::message set;
  set.set(zl::u32_id(5), 1u);
  ASSERT_FALSE(zl::isError(env.command({24, 24}, CMD_SET, set)));
  ASSERT_TRUE(p.pump([&] { return p.mode->record().get(NEW, false); }));
  p.client.unsubscribe({p.mgr.service(), 6}, CMD_NOTIFY);
  ASSERT_TRUE(p.pump([&] { return !p.mgr.loaded(); }));
  EXPECT_FALSE(p.object.listening());
}

}  // namespace
