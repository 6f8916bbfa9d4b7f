// AHolder: get/set with checks and rollback, defaults, init check, notices,
// persistence.
#include "platform/qbox/aholder.h"

#include "platform/qbox/tests/fixture.h"

namespace {

using tabletest::fields;
using tabletest::kName;
using tabletest::kValue;

// Holder with known defaults and a check that refuses values above 50 and logs each call.
class Settings : public AHolder {
 public:
  explicit Settings(const char* path) : AHolder(path) {}
  zl::message getDefaultCfg() override { return fields("default", 1); }
  zl::message check(Object* before, Object* now) override {
    zl::message m;
    now->save(m, SAVE_DEFAULT);
    // Logged before the verdict, so refused calls are counted too.
    calls.push_back(before != nullptr);
    return m.get(kValue, 0u) > 50 ? zl::errorMsg(ERR_INVALID, "too big") : zl::message();
  }
  std::vector<bool> calls;  // per check: had a previous record
};

class AHolderTest : public tabletest::TableFixture {};

TEST_F(AHolderTest, SetChecksRollsBackStoresAndAnnounces) {
  {
    Settings h("/zelu/store/holder");
    h.init();
    // The defaults themselves pass through the check, with a null `before`.
    ASSERT_EQ(h.calls, (std::vector<bool>{false}));  // init: no previous record
    EXPECT_EQ(h.cmdGet(zl::message()).get(kName, string()), "default");
    EXPECT_FALSE(h.store().has(0));  // defaults are not written by init
    attach(&h);

    zl::message set;
    set.set(kValue, 20u);
    EXPECT_FALSE(zl::isError(h.cmdSet(set)));
    zl::message got = h.cmdGet(zl::message());
    EXPECT_EQ(got.get(kValue, 0u), 20u);
    EXPECT_EQ(got.get(kName, string()), "default");  // fields not given keep their value
    EXPECT_FALSE(got.has(STD_ID));
    auto n = takeNotices();
    ASSERT_EQ(n.size(), 1u);
    ASSERT_EQ(n[0].size(), 1u);
    EXPECT_FALSE(n[0][0].has(STD_ID));
    EXPECT_EQ(n[0][0].get(kValue, 0u), 20u);

    // Both fields are given, though only the value breaks the limit, so the test shows that the
    // name is rolled back with it.
    set.set(kValue, 99u);
    set.set(kName, "refused");
    EXPECT_EQ(zl::getErrno(h.cmdSet(set)), ERR_INVALID);
    got = h.cmdGet(zl::message());
    EXPECT_EQ(got.get(kValue, 0u), 20u);
    EXPECT_EQ(got.get(kName, string()), "default");
    EXPECT_TRUE(takeNotices().empty());
    // The store is read directly to show that the refused 99 did not reach it.
    EXPECT_EQ(h.store().get(0).get(kValue, 0u), 20u);
    detach();
  }
  // The block above has ended, so the first holder is destroyed before a second one opens the same
  // path.
  Settings again("/zelu/store/holder");
  again.init();
  EXPECT_EQ(again.cmdGet(zl::message()).get(kValue, 0u), 20u);
  // The settings are returned even for an id that is not their record number, 0.
  EXPECT_EQ(again.getObject(0xffffffffu).get(kValue, 0u), 20u);
}

TEST_F(AHolderTest, RefusedStoredRecordFallsBackToDefaults) {
  {
    zl::Store s("/zelu/store/holder2");
    // Record 0 is where the holder keeps its settings. The value 77 is above the limit of 50, so
    // init refuses it.
    s.set(0, fields("stored", 77));
  }
  Settings h("/zelu/store/holder2");
  h.init();
  EXPECT_EQ(h.cmdGet(zl::message()).get(kName, string()), "default");
  // The stored record is not overwritten until the settings change.
  EXPECT_EQ(h.store().get(0).get(kValue, 0u), 77u);
}

}  // namespace
