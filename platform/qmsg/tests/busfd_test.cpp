// Descriptors that come with bus requests: the real zexample program is sent
// frames carrying a descriptor by a raw client, and must not keep the ones
// its handler never takes. In-process: a handler that takes one keeps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/tests/rawbus.h"
#include "platform/qmsg/transport.h"

namespace {

const unsigned kSvc = 200, kClient = rawbus::ownClientPath();
const zl::u32_id F1(1);

TEST(BusDescriptors, NoneIsLeftOpenAfterTwentyThousandFrames) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  rawbus::Client c(svc.socketOf(kSvc));
  ASSERT_TRUE(c.ok());
  zl::message r;
  ASSERT_TRUE(c.send(rawbus::request({kSvc, 1}, 1, kClient, 1)));
  ASSERT_TRUE(c.receive(r));
  const int base = svc.fdCount();
  ASSERT_GT(base, 0);

  struct Case {
    const char* what;
    std::vector<unsigned> to;
    unsigned cmd;
    bool withId;  // a request id, so an answer comes
    bool asReply;
  } cases[] = {
      {"handled, descriptor not used", {kSvc, 1}, 1, true, false},
      {"default reply of an unknown command", {kSvc, 1}, 77, true, false},
      {"default reply of a standard command", {kSvc, 1}, CMD_GETOBJ, true, false},
      {"unknown handler", {kSvc, 9}, 1, true, false},
      {"another service", {kSvc + 1, 1}, 1, false, false},
      {"subscription", {kSvc, 1}, CMD_SUBSCRIBE, true, false},
      {"one-way", {kSvc, 1}, 1, false, false},
      {"reply nobody waits for", {kSvc, 1}, 1, true, true},
  };
  const unsigned kCases = sizeof cases / sizeof cases[0];
  int pass[2];
  ASSERT_EQ(pipe(pass), 0);
  unsigned outstanding = 0, answered = 0, expected = 0;
  bool broken = false;
  for (unsigned i = 0; i < 20000 && !broken; ++i) {
    const Case& k = cases[i % kCases];
    zl::message m = rawbus::request(k.to, k.cmd, kClient, k.withId ? 100 + i : 0);
    m.set(SYS_FD, 0u);  // the receiver puts its own number here
    if (k.asReply) m.set(zl::wire::REPLY, true);
    ASSERT_TRUE(c.send(m, pass[1])) << k.what;
    if (k.withId && !k.asReply) {
      ++outstanding;
      ++expected;
    }
    while (outstanding > 32 || (i == 19999 && outstanding > 0)) {
      if (!c.receive(r)) {
        ADD_FAILURE() << "an answer is missing after frame " << i << " (" << k.what << ")";
        broken = true;
        break;
      }
      --outstanding;
      ++answered;
    }
  }
  EXPECT_EQ(answered, expected);
  // Everything sent before this echo has been handled once it comes back.
  zl::message last = rawbus::request({kSvc, 1}, 1, kClient, 7);
  last.set(F1, 99u);
  ASSERT_TRUE(c.send(last));
  while (c.receive(r) && r.get(SYS_REQID, 0u) != 7u) {
  }
  EXPECT_EQ(r.get(F1, 0u), 99u);
  EXPECT_LE(svc.fdCount(), base) << "descriptors left open in the service";
  close(pass[0]);
  close(pass[1]);
}

class Taker : public zl::Handler {
 public:
  enum Mode { LEAVE, TAKE, CLOSE_AND_REOPEN } mode = LEAVE;
  int seen = -1, kept = -1;
  zl::message cmdUnknown(const zl::message& req, unsigned) override {
    seen = int(req.get(SYS_FD, 0xffffffffu));
    if (mode == TAKE) kept = zl::takeFd(req);
    if (mode == CLOSE_AND_REOPEN) {
      // The old way of not keeping it; the number goes to a new file.
      close(seen);
      kept = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    return zl::message();
  }
};

// What a handler takes stays open after the call; what it leaves is closed.
// A handler that closed it itself loses nothing that reuses the number.
TEST(BusDescriptors, WhatAHandlerTakesIsItsOwn) {
  rawbus::Service root;  // a runtime root; nothing is started
  setenv("ZL_SERVICE", "210", 1);
  zl::Looper loop;
  Taker h;
  loop.addHandler(3, &h);
  const char* names[] = {"left", "taken", "closed, number reused"};
  for (Taker::Mode mode : {Taker::LEAVE, Taker::TAKE, Taker::CLOSE_AND_REOPEN}) {
    SCOPED_TRACE(names[mode]);
    h.mode = mode;
    h.kept = -1;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    zl::message m;
    m.set(SYS_TO, vector<uint32_t>({210, 3}));
    m.set(SYS_CMD, 5u);
    m.set(SYS_FD, uint32_t(p[1]));
    EXPECT_FALSE(zl::isError(loop.exchangeMessage(m, 2000)));
    ASSERT_GE(h.seen, 0);
    EXPECT_NE(h.seen, p[1]) << "the handler gets its own descriptor";
    if (mode == Taker::CLOSE_AND_REOPEN) {
      EXPECT_EQ(h.kept, h.seen) << "the number went to the new file";
    }
    EXPECT_EQ(fcntl(h.seen, F_GETFD) != -1, mode != Taker::LEAVE);
    if (mode != Taker::LEAVE) {
      EXPECT_EQ(write(h.kept, "k", 1), 1);
      close(h.kept);
    }
    close(p[1]);
    char b;
    EXPECT_EQ(read(p[0], &b, 1), mode == Taker::TAKE ? 1 : 0);
    close(p[0]);
  }
}

}  // namespace
