// zl::FullReget and zl::sendAsyncGetall / zl::stopAsyncGetall against a
// table in another process.
#include "platform/qmsg/getall.h"

#include "platform/qmsg/tests/publisher.h"

namespace {

using namespace pubtest;

zl::message listing() {
  zl::message m;
  m.set(SYS_TO, table());
  return m;
}

class GetallTest : public PublisherFixture {};

TEST_F(GetallTest, FullRegetWalksEveryPageAndStopsAtAnError) {
  fill(250);
  zl::FullReget walk(&client_);
  walk.setBase(listing());
  std::vector<unsigned> ids;
  while (!walk.isEmpty()) ids.push_back(walk.pop().get(STD_ID, 0u));
  EXPECT_FALSE(walk.failed());
  ASSERT_EQ(ids.size(), 250u);
  for (unsigned i = 0; i < 250; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(stats().get(A4, 0u), 3u) << "three pages of 100";
  EXPECT_TRUE(walk.pop().empty());

  // The record the next page starts at goes away between pages: the
  // lister answers ERR_NOTFOUND, which ends the walk and is kept.
  zl::message small = listing();
  small.set(STD_LIMIT, 10u);
  walk.setBase(small);
  ids.clear();
  for (int i = 0; i < 10; ++i) ids.push_back(walk.pop().get(STD_ID, 0u));
  ASSERT_FALSE(zl::isError(removeRow(11)));
  while (!walk.isEmpty()) ids.push_back(walk.pop().get(STD_ID, 0u));
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_TRUE(walk.failed());
  EXPECT_EQ(zl::getErrno(walk.error()), ERR_NOTFOUND);

  // A destination that does not exist.
  zl::message nowhere;
  nowhere.set(SYS_TO, vector<uint32_t>{kPub, 77});
  walk.setBase(nowhere);
  EXPECT_TRUE(walk.isEmpty());
  EXPECT_EQ(zl::getErrno(walk.error()), ERR_NOPATH);
}

TEST_F(GetallTest, AsyncGetallDeliversEveryObjectThenOneEmptyMessage) {
  fill(230);
  std::vector<unsigned> ids;
  int ends = 0, errors = 0;
  unsigned h = zl::sendAsyncGetall(
      listing(),
      [&](const zl::message& m) {
        if (m.max_length() <= 2)
          ++ends;
        else
          ids.push_back(m.get(STD_ID, 0u));
      },
      &client_, [&](const zl::message&) { ++errors; });
  EXPECT_NE(h, 0xffffffffu);
  EXPECT_TRUE(ids.empty()) << "nothing is delivered inside the call";
  ASSERT_TRUE(pumpUntil([&] { return ends > 0; }));
  pumpFor(50);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(ids.size(), 230u);
  for (unsigned i = 0; i < 230; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(stats().get(A1, 9u), 0u) << "a complete listing sends no stop";

  // An error reply also ends with one empty message, after onError.
  ids.clear();
  ends = 0;
  zl::message bad = listing();
  bad.set(STD_COOKIE, 9999u);
  zl::message err;
  zl::sendAsyncGetall(
      bad,
      [&](const zl::message& m) {
        if (m.max_length() <= 2)
          ++ends;
        else
          ++errors;
      },
      &client_,
      [&](const zl::message& e) { err = e; });
  ASSERT_TRUE(pumpUntil([&] { return ends > 0; }));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(zl::getErrno(err), ERR_NOTFOUND);
}

TEST_F(GetallTest, StopAsyncGetallCancelsAndTellsTheLister) {
  fill(250);
  delay(200);  // pages take 0.2 s
  std::vector<unsigned> ids;
  int ends = 0;
  unsigned h = 0xffffffffu;
  h = zl::sendAsyncGetall(
      listing(),
      [&](const zl::message& m) {
        if (m.max_length() <= 2) {
          ++ends;
          return;
        }
        ids.push_back(m.get(STD_ID, 0u));
        if (ids.size() == 150) zl::stopAsyncGetall(h);  // from inside the callback
      },
      &client_);
  ASSERT_TRUE(pumpUntil([&] { return ids.size() >= 150; }));
  pumpFor(600);
  EXPECT_EQ(ids.size(), 150u) << "no object after the stop";
  EXPECT_EQ(ends, 0) << "no end message after a stop";
  zl::message s = stats();
  EXPECT_EQ(s.get(A1, 0u), 1u);
  EXPECT_EQ(s.get(A2, 0u), 201u) << "the stop carries the cookie of the next page";
  EXPECT_EQ(s.get(A4, 0u), 2u);

  // Stopped while its first page is on its way: the reply is dropped, and
  // nothing was listed, so no stop goes out.
  ids.clear();
  h = zl::sendAsyncGetall(
      listing(),
      [&](const zl::message& m) {
        if (m.max_length() <= 2) ++ends;
        ids.push_back(m.get(STD_ID, 0u));
      },
      &client_);
  pumpFor(20);
  zl::stopAsyncGetall(h);
  pumpFor(400);
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(stats().get(A1, 0u), 1u);
  zl::stopAsyncGetall(h);           // unknown handle: nothing
  zl::stopAsyncGetall(0xffffffffu);  // none
}

}  // namespace
