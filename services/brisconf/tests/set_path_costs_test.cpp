// What a set and a burst of owner notices cost the process, in this
// process's loop (the manager is the loop) against a table stand-in at
// service 20 ([20,0] one Ethernet port, [20,1] the table the test modules
// follow and write): modules are read once per burst, not once per notice,
// in every mode that follows the table; a set saves the store once and has
// sent its queued writes when it returns. And end to end, against the
// router stand-ins: a set from another process is answered only once the
// store holds it.
#include <functional>
#include <memory>

#include "platform/qmsg/store.h"
#include "services/brisconf/mod.h"
#include "services/brisconf/mode_manager.h"
#include "services/brisconf/tests/brisconf_env.h"
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::Env;
using namespace brisconf;

const zl::u32_id F1(1), VALUE(100), SECOND(102);

const char* kFixture = R"({"tables": [
  {"handler": 0, "objects": [{"id": 1, "u32:0x10001": 1}]},
  {"handler": 1, "objects": [{"id": 1, "u32:1": 10}, {"id": 2, "u32:1": 3}]}]})";

// Object 1's value as record field 100 (a waited write) and object 2's as
// field 102 (a queued write); counts its reads.
class CountingMod : public Mod {
 public:
  CountingMod(SetupMode* owner, ObjMap* t, Mod* base = nullptr) : Mod(owner, base), t_(t) { watch(t); }
  bool apply(const RequestIdentity& who, const zl::message& rec, const zl::message& next) override {
    bool wrote = false;
    if (next.get(VALUE, 0u) != rec.get(VALUE, 0u)) {
      zl::message f;
      f.set(F1, next.get(VALUE, 0u));
      wrote = writeWaited(*t_, who, 1, f) != ObjMirror::NO_ID;
    }
    if (next.has(SECOND) && next.get(SECOND, 0u) != rec.get(SECOND, 0u)) {
      zl::message f;
      f.set(F1, next.get(SECOND, 0u));
      writeQueued(*t_, who, 2, f);
      wrote = true;
    }
    return wrote;
  }
  void read(zl::message& rec) override {
    ++reads;
    if (const zl::message* o = t_->find(1)) rec.set(VALUE, o->get(F1, 0u));
    if (const zl::message* o = t_->find(2)) rec.set(SECOND, o->get(F1, 0u));
  }
  unsigned reads = 0;

 private:
  ObjMap* t_;
};

// A mode of two modules on the table, the second built on the first.
struct CountingMode : SetupMode {
  CountingMode(ModeHost* host, ObjMap* t) : SetupMode(host), base(this, t), built(this, t, &base) {}
  unsigned reads() const { return base.reads + built.reads; }
  CountingMod base;
  CountingMod built;
};

struct Process {
  Process() {
    ifaces.bind({20, 0});
    things.bind({20, 1});
    for (auto& m : modes) m.reset(new CountingMode(&mgr, &things));
    for (unsigned i = 0; i < 3; ++i) mgr.addMode(i + 1, modes[i].get());
    mgr.watchInterfaces(&ifaces);
    mgr.addHandler(50, &client);
  }
  ~Process() { mgr.unloadModes(); }
  zl::message ask(std::vector<uint32_t> to, uint32_t cmd, zl::message fields = zl::message()) {
    fields.set(SYS_TO, vector<uint32_t>(to.begin(), to.end()));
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
  unsigned reads() const {
    unsigned n = 0;
    for (const auto& m : modes) n += m->reads();
    return n;
  }
  // The mirrors and modes outlive the manager (the loop detaches them).
  ObjMap ifaces, things;
  std::unique_ptr<CountingMode> modes[3];
  ModeManager mgr;
  zl::Handler client;
};

class SetPath : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setUp();
    env.startFake(20, kFixture);
  }
  Env env;
};

// Twenty changes of the table from another client reach the mirror as
// twenty notices; each of the six modules (two in each of three modes) is
// read again about once for the whole burst, not once per notice.
TEST_F(SetPath, NoticeBurstReadsEachModuleOnce) {
  Process p;
  ASSERT_FALSE(zl::isError(p.ask({p.mgr.service(), 1}, CMD_GET)));
  ASSERT_TRUE(p.mgr.loaded());
  unsigned before = p.reads();
  const unsigned kChanges = 20;
  for (unsigned v = 1; v <= kChanges; ++v) {
    zl::message f;
    f.set(STD_ID, 1u);
    f.set(F1, 100 + v);
    ASSERT_FALSE(zl::isError(env.command({20, 1}, CMD_SETOBJ, f)));
  }
  ASSERT_TRUE(p.pump([&] {
    const zl::message* o = p.things.find(1);
    return o && o->get(F1, 0u) == 100 + kChanges;
  })) << "the mirror follows the owner";
  // Every mode shows the last value, whether it is asked or not.
  ASSERT_TRUE(p.pump([&] { return p.modes[2]->reads() > 0 && p.reads() > before + 5; }));
  for (auto& m : p.modes) EXPECT_EQ(m->record().get(VALUE, 0u), 100 + kChanges);
  p.pump([] { return false; }, 100);
  EXPECT_LT(p.reads() - before, kChanges) << "reads for " << kChanges << " notices: " << p.reads() - before;
}

// A set that changes two objects (one waited, one queued write) saves the
// store once, and its queued write has left when its reply comes.
TEST_F(SetPath, SetSavesTheStoreOnceAndSendsItsQueuedWrites) {
  Process p;
  ASSERT_FALSE(zl::isError(p.ask({p.mgr.service(), 1}, CMD_GET)));
  unsigned saves = p.mgr.store().saveCount();
  zl::message set;
  set.set(VALUE, 20u);
  set.set(SECOND, 7u);
  zl::message r = p.ask({p.mgr.service(), 2}, CMD_SET, set);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_FALSE(p.things.hasPending()) << "the queued write waits for a later pass";
  EXPECT_EQ(p.mgr.store().saveCount(), saves + 1) << "one save for the active mode and its request";
  EXPECT_EQ(p.mgr.store().get(1).get(SECOND, 0u), 7u);
  // The stand-in takes both writes.
  EXPECT_TRUE(p.pump([&] {
    zl::message o;
    o.set(STD_ID, 2u);
    return env.command({20, 1}, CMD_GETOBJ, o).get(F1, 0u) == 7u;
  }));
}

// The program answers a set after the loop pass that sent its writes; the
// store is saved before that answer, so what the reply confirms is on disk.
class RemoteSet : public bristest::RouterFixture {};

TEST_F(RemoteSet, ReplyComesWhenTheStoreHoldsTheRequest) {
  start();
  ASSERT_FALSE(zl::isError(ask(CMD_GET)));
  zl::message r = ask(CMD_SET, bristest::routerSet());
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str() << env.log();
  zl::Store st;
  ASSERT_TRUE(st.open("/zelu/store/brisconf"));
  EXPECT_EQ(st.get(5).get(zl::string_id(400), string()), "edge");
  EXPECT_FALSE(st.get(5).has(zl::string_id(43))) << "the VPN password is not stored";
}

}  // namespace
