// zl::AMapMirror against a stored table in another process: subscription,
// paged refreshes, notices with and without STD_LIST, filters, the change
// callback, and notices that cross a running refresh.
#include "platform/qmsg/mirror.h"

#include "platform/qmsg/tests/publisher.h"

namespace {

using namespace pubtest;

class MirrorTest : public PublisherFixture {
 protected:
  void SetUp() override {
    PublisherFixture::SetUp();
    mirror_ = new zl::AMapMirror(table());
    mirror_->setOnChange([this] { ++changes_; });
    loop_->addHandler(100, mirror_);
  }
  void TearDown() override {
    delete mirror_;
    PublisherFixture::TearDown();
  }
  // Ids of the mirror's rows in mirror order.
  std::vector<unsigned> ids() const {
    std::vector<unsigned> out;
    for (const zl::message& r : mirror_->rows()) out.push_back(r.get(STD_ID, 0u));
    return out;
  }
  unsigned valueOf(unsigned id) const {
    const zl::message* r = mirror_->find(id);
    return r ? r->get(kValue, 0xffffffffu) : 0xffffffffu;
  }
  bool subscribed() {
    return pumpUntil([&] { return stats().get(A3, 0u) == 1; }, 1000);
  }
  zl::message addRow(unsigned value) {
    zl::message m;
    m.set(kName, "new");
    m.set(kValue, value);
    return ask(table(), CMD_ADDOBJ, m);
  }

  zl::AMapMirror* mirror_ = nullptr;
  int changes_ = 0;
};

TEST_F(MirrorTest, RefreshesOverPagesAndFollowsNotices) {
  fill(230);
  mirror_->subscribe();
  ASSERT_TRUE(subscribed());
  ASSERT_TRUE(mirror_->refresh());
  EXPECT_EQ(changes_, 1);
  ASSERT_EQ(mirror_->size(), 230u);
  EXPECT_EQ(ids().front(), 1u);
  EXPECT_EQ(ids().back(), 230u);
  EXPECT_EQ(valueOf(17), 16u);

  // STD_LIST notices update, remove and add rows; each runs the callback.
  ASSERT_FALSE(zl::isError(setRow(17, 1700)));
  ASSERT_FALSE(zl::isError(removeRow(3)));
  ASSERT_EQ(addRow(5).get(STD_ID, 0u), 3u);  // the lowest free id
  ASSERT_TRUE(pumpUntil([&] { return changes_ == 4; }));
  EXPECT_EQ(valueOf(17), 1700u);
  EXPECT_EQ(mirror_->size(), 230u);
  EXPECT_EQ(ids().back(), 3u) << "a new row goes to the end";
  EXPECT_EQ(valueOf(3), 5u);

  // A notice from anyone but the source is ignored.
  zl::message fake;
  fake.set(SYS_TO, vector<uint32_t>{kSelf, 100});
  zl::message gone;
  gone.set(STD_ID, 17u);
  gone.set(STD_REMOVED, 1u);
  fake.append(STD_LIST, gone);
  client_.sendCmd(fake, CMD_NOTIFY);
  pumpFor(100);
  EXPECT_NE(mirror_->find(17), nullptr);
  EXPECT_EQ(changes_, 4);

  // cleanup unsubscribes and empties the copy; later changes do not reach it.
  mirror_->cleanup();
  EXPECT_EQ(mirror_->size(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return stats().get(A3, 9u) == 0; }, 1000));
  setRow(17, 1);
  pumpFor(100);
  EXPECT_EQ(mirror_->size(), 0u);
  EXPECT_EQ(changes_, 4);
}

TEST_F(MirrorTest, NoticeWithoutListRefreshes) {
  fill(120);
  ASSERT_TRUE(mirror_->refresh());
  // Changes made while not subscribed are not seen...
  setRow(5, 500);
  removeRow(6);
  pumpFor(50);
  EXPECT_EQ(valueOf(5), 4u);
  // ... until the source says "reload everything".
  mirror_->subscribe();
  ASSERT_TRUE(subscribed());
  changes_ = 0;
  ASSERT_FALSE(zl::isError(ask(control(), CTL_RELOAD)));
  ASSERT_TRUE(pumpUntil([&] { return changes_ == 1; }));
  EXPECT_FALSE(mirror_->refreshing());
  EXPECT_EQ(valueOf(5), 500u);
  EXPECT_EQ(mirror_->find(6), nullptr);
  EXPECT_EQ(mirror_->size(), 119u);
  EXPECT_GE(stats().get(A4, 0u), 4u) << "two pages for each refresh";
}

TEST_F(MirrorTest, RowAndFieldFilters) {
  fill(40);
  mirror_->setRowFilter([](const zl::message& r) { return r.get(kValue, 1u) % 2 == 0; });
  vector<uint32_t> keep;
  keep.push_back(kValue.tagged());
  mirror_->setFieldFilter(keep);
  mirror_->subscribe();
  ASSERT_TRUE(subscribed());
  ASSERT_TRUE(mirror_->refresh());
  ASSERT_EQ(mirror_->size(), 20u);
  for (const zl::message& r : mirror_->rows()) {
    EXPECT_EQ(r.get(kValue, 1u) % 2, 0u);
    EXPECT_TRUE(r.has(STD_ID)) << "the id is always kept";
    EXPECT_FALSE(r.has(kName)) << "fields outside the filter are dropped";
  }
  // Rows enter and leave the copy as the filter's answer changes.
  setRow(2, 7);   // id 2 held 1 (odd, absent) -> still odd
  setRow(4, 10);  // id 4 held 3 (odd) -> even: enters
  setRow(1, 9);   // id 1 held 0 (even) -> odd: leaves
  ASSERT_TRUE(pumpUntil([&] { return changes_ == 4; }));
  EXPECT_EQ(mirror_->find(2), nullptr);
  EXPECT_EQ(valueOf(4), 10u);
  EXPECT_EQ(mirror_->find(1), nullptr);
  EXPECT_EQ(mirror_->size(), 20u);
}

TEST_F(MirrorTest, NoticeDuringAsyncRefreshSurvivesItsEnd) {
  fill(150);
  ASSERT_TRUE(mirror_->refresh());
  mirror_->subscribe();
  ASSERT_TRUE(subscribed());
  delay(300);  // pages are made at once and arrive 0.3 s later
  changes_ = 0;
  mirror_->refreshAsync();
  EXPECT_TRUE(mirror_->refreshing());
  // Wait until the first page has been made (with the old values), then
  // change rows of both pages: the notices arrive before the page.
  ASSERT_TRUE(pumpUntil([&] { return stats().get(A4, 0u) >= 3; }));
  ASSERT_FALSE(zl::isError(setRow(5, 555)));    // on the page in flight
  ASSERT_FALSE(zl::isError(setRow(120, 1200)));  // on the next page
  ASSERT_TRUE(pumpUntil([&] { return !mirror_->refreshing(); }, 4000));
  EXPECT_EQ(valueOf(5), 555u) << "the refresh overwrote a newer notice";
  EXPECT_EQ(valueOf(120), 1200u);
  EXPECT_EQ(mirror_->size(), 150u);

  // A refresh that breaks (its next page's record vanished) keeps the copy
  // and starts again; the rows end up complete.
  changes_ = 0;
  mirror_->refreshAsync();
  ASSERT_TRUE(pumpUntil([&] { return stats().get(A4, 0u) >= 4; }));
  ASSERT_FALSE(zl::isError(removeRow(101)));
  ASSERT_TRUE(pumpUntil([&] { return !mirror_->refreshing() && changes_ >= 2; }, 5000));
  EXPECT_EQ(mirror_->size(), 149u);
  EXPECT_EQ(mirror_->find(101), nullptr);
  EXPECT_EQ(valueOf(5), 555u);
}

}  // namespace
