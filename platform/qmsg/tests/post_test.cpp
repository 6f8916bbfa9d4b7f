// zl::Post against a table in another process: one callback per request,
// re-posting and destruction cancel, time-outs arrive as ERR_TIMEOUT.
#include "platform/qmsg/post.h"

#include "platform/qmsg/tests/publisher.h"

namespace {

using namespace pubtest;

zl::message countReq() {
  zl::message m;
  m.set(SYS_TO, table());
  m.set(SYS_CMD, uint32_t(CMD_GETCOUNT));
  return m;
}

// The table holds back replies to adds but not to counts, so the tests that need a late answer
// post this request.
zl::message addReq() {
  zl::message m;
  m.set(SYS_TO, table());
  m.set(SYS_CMD, uint32_t(CMD_ADDOBJ));
  m.set(kName, "p");
  return m;
}

class PostTest : public PublisherFixture {};

TEST_F(PostTest, CallsBackOnceAndIsNoLongerPending) {
  fill(3);
  zl::Post p;
  EXPECT_FALSE(p.pending());
  int calls = 0;
  zl::message got;
  ASSERT_NE(p.post(&client_, countReq(), 2000, [&](const zl::message& r) {
    ++calls;
    got = r;
  }), zl::Post::NONE);
  EXPECT_TRUE(p.pending());
  EXPECT_EQ(calls, 0) << "never inside post()";
  ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
  EXPECT_EQ(got.get(STD_COUNT, 0u), 3u);
  EXPECT_FALSE(p.pending());
  EXPECT_EQ(p.id(), zl::Post::NONE);
  // Another 100 ms of loop passes would show a second call for the same request.
  pumpFor(100);
  EXPECT_EQ(calls, 1);

  // Through the process's looper, without a time-out.
  calls = 0;
  p.post(countReq(), zl::Handler::NO_TIMEOUT, [&](const zl::message&) { ++calls; });
  ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
}

TEST_F(PostTest, RepostAndDestructionCancel) {
  delay(200);  // the table answers adds 200 ms late
  int first = 0, second = 0, gone = 0;
  zl::Post p;
  p.post(&client_, addReq(), 2000, [&](const zl::message&) { ++first; });
  p.post(&client_, addReq(), 2000, [&](const zl::message&) { ++second; });
  {
    // q dies at the end of this block, before the loop has run again, so its request is still
    // pending when it is destroyed.
    zl::Post q;
    q.post(&client_, addReq(), 2000, [&](const zl::message&) { ++gone; });
  }
  ASSERT_TRUE(pumpUntil([&] { return second == 1; }));
  // The cancelled requests' replies are held back 200 ms as well; 300 ms more gives them time to
  // arrive and be counted by mistake.
  pumpFor(300);
  EXPECT_EQ(first, 0) << "a new post cancels the pending one";
  EXPECT_EQ(gone, 0) << "destruction cancels";
  EXPECT_EQ(second, 1);

  // Cancelled explicitly.
  p.post(&client_, addReq(), 2000, [&](const zl::message&) { ++second; });
  p.cancel();
  EXPECT_FALSE(p.pending());
  pumpFor(300);
  EXPECT_EQ(second, 1);
}

TEST_F(PostTest, TimeOutArrivesAsErrTimeoutAndTheCallbackMayDestroyThePost) {
  // The reply comes after 500 ms and the post waits 100 ms, so the time-out is first by a wide
  // margin.
  delay(500);
  zl::Post* p = new zl::Post;
  zl::message got;
  bool done = false;
  p->post(&client_, addReq(), 100, [&](const zl::message& r) {
    // Deleting p may destroy this lambda with its captures, so got and done are set before it.
    got = r;
    done = true;
    delete p;
  });
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(zl::getErrno(got), ERR_TIMEOUT);
  // Runs past the 500 ms mark, so the reply arrives when its post no longer exists.
  pumpFor(600);  // the late reply is dropped
}

}  // namespace
