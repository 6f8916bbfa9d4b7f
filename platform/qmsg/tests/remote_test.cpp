// zl::RemoteObject against a table in another process: added on creation,
// removed on destruction, also when destroyed before the add was answered.
#include "platform/qmsg/remote.h"

#include "platform/qmsg/tests/publisher.h"

namespace {

using namespace pubtest;

// Each test builds an add request, hands it to a RemoteObject and pumps the loop until the reply
// or the removal shows. The publisher's count() tells what changed on the far side, while added(),
// id() and the callback tell what the object learned from the reply.
zl::message addMsg(vector<unsigned> to, unsigned value) {
  zl::message m;
  m.set(SYS_TO, to);
  m.set(SYS_CMD, uint32_t(CMD_ADDOBJ));
  m.set(kName, "remote");
  m.set(kValue, value);
  return m;
}

class RemoteTest : public PublisherFixture {};

TEST_F(RemoteTest, AddsOnCreationAndRemovesOnDestruction) {
  fill(2);
  int calls = 0;
  zl::message reply;
  {
    zl::RemoteObject obj(addMsg(table(), 42), [&](const zl::message& r) {
      ++calls;
      reply = r;
    }, CMD_REMOVEOBJ, &client_);
    EXPECT_FALSE(obj.added());
    // Until a reply brings an id, id() reads as all ones.
    EXPECT_EQ(obj.id(), 0xffffffffu);
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    EXPECT_TRUE(obj.added());
    // fill(2) left two entries, so the new one becomes 3.
    EXPECT_EQ(obj.id(), 3u);
    EXPECT_EQ(reply.get(STD_ID, 0u), 3u);
    EXPECT_EQ(count(), 3u);
    zl::message get;
    get.set(STD_ID, 3u);
    EXPECT_EQ(ask(table(), CMD_GETOBJ, get).get(kValue, 0u), 42u);
  }
  // The removal may reach the publisher after the scope has ended, so the count is polled instead
  // of read once.
  ASSERT_TRUE(pumpUntil([&] { return count() == 2; }));
  zl::message get;
  get.set(STD_ID, 3u);
  EXPECT_EQ(zl::getErrno(ask(table(), CMD_GETOBJ, get)), ERR_NOTFOUND);

  // Without a callback.
  {
    zl::RemoteObject quiet(addMsg(table(), 1), function<void(const zl::message&)>(),
                           CMD_REMOVEOBJ, &client_);
    ASSERT_TRUE(pumpUntil([&] { return quiet.added(); }));
    EXPECT_EQ(count(), 3u);
  }
  ASSERT_TRUE(pumpUntil([&] { return count() == 2; }));
}

TEST_F(RemoteTest, DestroyedBeforeTheReplyIsRemovedWhenItArrives) {
  // The reply is held back far longer than pumpFor(30) runs, so the object dies with its add
  // unanswered.
  delay(300);
  int calls = 0;
  {
    zl::RemoteObject obj(addMsg(table(), 7), [&](const zl::message&) { ++calls; },
                         CMD_REMOVEOBJ, &client_);
    pumpFor(30);
    EXPECT_FALSE(obj.added());
  }
  // The object is added on the publisher right away; the reply is late.
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return count() == 0; }, 3000))
      << "the late reply must trigger the removal";
  EXPECT_EQ(calls, 0) << "no callback after destruction";
}

TEST_F(RemoteTest, RefusedAddRemovesNothing) {
  fill(1);
  zl::message reply;
  {
    zl::RemoteObject obj(addMsg(vector<unsigned>{kPub, 77}, 1),
                         [&](const zl::message& r) { reply = r; }, CMD_REMOVEOBJ, &client_);
    ASSERT_TRUE(pumpUntil([&] { return !reply.empty(); }));
    EXPECT_EQ(zl::getErrno(reply), ERR_NOPATH);
    EXPECT_FALSE(obj.added());
  }
  // A removal sent by mistake would need time to arrive; pumping before the count lets it show.
  pumpFor(50);
  EXPECT_EQ(count(), 1u);
}

}  // namespace
