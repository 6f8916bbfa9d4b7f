// Output written together: what a service sends while it handles the frames
// of one read goes out in few writes. Against the real zexample program: a
// burst of requests in one write gets every answer whole and in order, also
// when answers are large, and a peer that goes away mid-burst costs the
// service nothing. In-process: a handler that waits for an answer while it
// handles a request (an exchange, a nested loop) has its own request written
// before the wait.
#include <gtest/gtest.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/tests/rawbus.h"

namespace {

const unsigned kSvc = 200, kSelf = 212, kClient = rawbus::ownClientPath();
const zl::u32_id F1(1), F2(2);
const zl::string_id BODY(3);

zl::message echo(unsigned reqId, unsigned value) {
  zl::message m = rawbus::request({kSvc, 1}, 1, kClient, reqId);
  m.set(F1, value);
  return m;
}

// Reads `count` answers and checks they are the echoes of requests 1..count
// in order; `bigEvery` > 0: every such request carried a body of `bigBytes`.
void expectEchoes(rawbus::Client& c, unsigned count, unsigned bigEvery, unsigned bigBytes) {
  for (unsigned id = 1; id <= count; ++id) {
    zl::message r;
    ASSERT_TRUE(c.receive(r, 10000)) << "answer " << id << " of " << count;
    ASSERT_EQ(r.get(SYS_REQID, 0u), id);
    ASSERT_EQ(r.get(F1, 0u), id * 7);
    bool big = bigEvery && id % bigEvery == 0;
    const string* body = r.find(BODY);
    ASSERT_EQ(body != nullptr, big) << "answer " << id;
    if (big) {
      ASSERT_EQ(body->size(), bigBytes);
      EXPECT_EQ((*body)[0], char('a' + id % 26));
      EXPECT_EQ((*body)[bigBytes - 1], char('a' + id % 26));
    }
  }
}

std::string burst(unsigned count, unsigned bigEvery, unsigned bigBytes) {
  std::string bytes;
  for (unsigned id = 1; id <= count; ++id) {
    zl::message m = echo(id, id * 7);
    if (bigEvery && id % bigEvery == 0) m.set(BODY, string(bigBytes, char('a' + id % 26)));
    bytes += rawbus::frame(m);
  }
  return bytes;
}

// Requests written in one go, small and large mixed: the answers of one
// read leave together, large ones past the batch size at once, and the
// socket filling up on the way splits nothing and reorders nothing.
TEST(BusBatch, ABurstIsAnsweredWholeAndInOrder) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  struct Case {
    const char* what;
    unsigned count, bigEvery, bigBytes;
  } cases[] = {
      {"small requests", 3000, 0, 0},
      {"a large answer among small ones", 2000, 250, 300 * 1024},
      {"answers just past the batch size", 1000, 3, 1500},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rawbus::Client c(svc.socketOf(kSvc));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(burst(k.count, k.bigEvery, k.bigBytes)));
    expectEchoes(c, k.count, k.bigEvery, k.bigBytes);
    zl::message extra;
    EXPECT_FALSE(c.receive(extra, 100)) << "an answer too many";
  }
}

// A client writes a long burst and goes away without reading: the service
// drops that connection (its queued answers with it) and goes on serving;
// no descriptor stays behind.
TEST(BusBatch, APeerThatLeavesMidBurstCostsNothing) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  int base;
  {
    rawbus::Client warm(svc.socketOf(kSvc));
    ASSERT_TRUE(warm.send(echo(1, 7)));
    expectEchoes(warm, 1, 0, 0);
    base = svc.fdCount();  // with one client connection
    for (unsigned round = 0; round < 3; ++round) {
      rawbus::Client c(svc.socketOf(kSvc));
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.send(burst(4000, 100, 64 * 1024)));
    }  // closed here, answers unread
  }
  rawbus::Client after(svc.socketOf(kSvc));
  ASSERT_TRUE(after.send(burst(50, 0, 0)));
  expectEchoes(after, 50, 0, 0);
  // The dropped connections close as the service reads their end.
  long long end = rawbus::nowMs() + 5000;
  int now = svc.fdCount();
  while (now > base && rawbus::nowMs() < end) {
    usleep(10000);
    now = svc.fdCount();
  }
  EXPECT_LE(now, base);
}

// Handler 1 of this process: asks zexample for an echo of F1 while it
// handles the request, waiting in an exchange (F2 = 0) or in a nested loop
// around a post (F2 = 1), and answers F1 = what came back (0: nothing).
class Relay : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd != 1) return zl::Handler::cmdUnknown(req, cmd);
    zl::message ask;
    ask.set(SYS_TO, vector<uint32_t>({kSvc, 1}));
    ask.set(SYS_CMD, 1u);
    ask.set(F1, req.get(F1, 0u));
    zl::message out;
    if (req.get(F2, 0u) == 0) {
      zl::message r = exchangeMessage(ask, 3000);
      out.set(F1, zl::isError(r) ? 0u : r.get(F1, 0u));
      return out;
    }
    bool done = false;
    unsigned got = 0;
    postMessage(ask, 3000, [&](const zl::message& r) {
      done = true;
      got = zl::isError(r) ? 0u : r.get(F1, 0u);
    });
    long long end = rawbus::nowMs() + 3000;
    while (!done && rawbus::nowMs() < end) looper()->runner().runOnce(50);
    out.set(F1, got);
    return out;
  }
};

TEST(BusBatch, AHandlerWaitingForAnAnswerHasItsRequestWrittenFirst) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  setenv("ZL_SERVICE", std::to_string(kSelf).c_str(), 1);
  zl::Looper loop;
  Relay relay;
  loop.addHandler(1, &relay);
  rawbus::Client c(svc.socketOf(kSelf));
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* what;
    unsigned how;
  } cases[] = {{"exchange", 0}, {"nested loop", 1}};
  unsigned id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Two requests in one read: the first one's wait happens while the
    // frames of that read are being handled.
    std::string two;
    for (unsigned i = 0; i < 2; ++i) {
      zl::message m = rawbus::request({kSelf, 1}, 1, kClient, ++id);
      m.set(F1, id * 11);
      m.set(F2, k.how);
      two += rawbus::frame(m);
    }
    ASSERT_TRUE(c.send(two));
    long long start = rawbus::nowMs();
    for (unsigned i = 0; i < 2; ++i) {
      zl::message r;
      bool got = false;
      while (!got && rawbus::nowMs() - start < 8000) {
        loop.runner().runOnce(20);
        got = c.receive(r, 1);
      }
      ASSERT_TRUE(got);
      unsigned want = id - 1 + i;
      EXPECT_EQ(r.get(SYS_REQID, 0u), want);
      EXPECT_EQ(r.get(F1, 0u), want * 11);
    }
    EXPECT_LT(rawbus::nowMs() - start, 2500) << "a wait ran into its time-out";
  }
  loop.removeHandler(1);
}

}  // namespace
