// zl::CbHandler in a server process of its own, read over the bus by this
// process and by short-lived client processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/testclock.h"
#include "tests/support/bus_service.h"
#include "util/cb_handler.h"

namespace {

const unsigned kServer = 214, kSelf = 213, kOther = 215;
const unsigned CTL_SET = 0x601, CTL_OPEN = 0x602;
const zl::u32_id A1(1), A2(2), A3(3);
const zl::string_id kText(1);

long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The server: handler 1 lists `count` objects of `size` text bytes (one of
// them, `bigIndex`, of `bigSize`); CTL_SET changes those, CTL_OPEN tells the
// listings open in the process; CMD_GET is a command of its own.
[[noreturn]] void runServer() {
  alarm(120);
  setenv("ZL_SERVICE", std::to_string(kServer).c_str(), 1);
  zl::Looper loop;
  unsigned count = 0, size = 10, bigIndex = 0xFFFFFFFFu, bigSize = 0;
  zl::CbHandler h(1);
  h.addSimpleGet([&](const zl::message&, function_ref<void(zl::message)> emit) {
    for (unsigned i = 0; i < count; i++) {
      zl::message m;
      m.set(kText, std::string(i == bigIndex ? bigSize : size, 'x').c_str());
      m.set(A2, i);
      emit(m);
    }
  });
  h.addCmd(CTL_SET, [&](const zl::message& req) {
    count = req.get(A1, 0u);
    size = req.get(A2, 10u);
    bigIndex = req.get(A3, 0xFFFFFFFFu);
    bigSize = req.get(zl::u32_id(4), 0u);
    h.replyMessage(req, zl::message());
  });
  h.addCmd(CTL_OPEN, [&](const zl::message& req) {
    zl::message r;
    r.set(A1, zl::CbHandler::openListings());
    h.replyMessage(req, r);
  });
  h.addCmd(CMD_GET, [&](const zl::message& req) {
    zl::message r;
    r.set(kText, "mine");
    h.replyMessage(req, r);
  });
  loop.run();
  _exit(0);
}

// One test clock file for the whole program: a process reads the clock's
// set-up once, and the servers are forked from this process, so they share
// what it found. It is set before anything reads a clock and reset per test.
struct ClockFile : ::testing::Environment {
  static std::string& path() {
    static std::string p = "/tmp/qutil-cb-clock-" + std::to_string(getpid());
    return p;
  }
  void SetUp() override {
    zl::setTestClock(path().c_str(), 0, 0);
    setenv("ZL_TEST_CLOCK", path().c_str(), 1);
  }
  void TearDown() override { unlink(path().c_str()); }
};
::testing::Environment* const kClock = ::testing::AddGlobalTestEnvironment(new ClockFile);

class CbHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = ClockFile::path();
    ASSERT_TRUE(zl::setTestClock(clock_.c_str(), 0, 0));
    ASSERT_NO_FATAL_FAILURE(
        testsupport::startBusService("/tmp/qutil-cb-XXXXXX", kServer, kSelf, runServer, 10000, root_, pid_));
    loop_ = new zl::Looper();
    loop_->addHandler(9, &client_);
  }
  void TearDown() override {
    delete loop_;
    testsupport::stopBusService(pid_, root_);
  }
  zl::message ask(unsigned handler, unsigned cmd, zl::message m = zl::message(), unsigned timeout = 5000) {
    m.set(SYS_TO, vector<unsigned>{kServer, handler});
    return client_.exchangeCmd(m, cmd, timeout);
  }
  void set(unsigned count, unsigned size, unsigned bigIndex = 0xFFFFFFFFu, unsigned bigSize = 0) {
    zl::message m;
    m.set(A1, count);
    m.set(A2, size);
    m.set(A3, bigIndex);
    m.set(zl::u32_id(4), bigSize);
    ASSERT_FALSE(zl::isError(ask(1, CTL_SET, m)));
  }
  unsigned open() { return ask(1, CTL_OPEN).get(A1, 0xFFFFFFFFu); }
  zl::message page(unsigned cookie) {
    zl::message m;
    m.set(STD_COOKIE, cookie);
    return ask(1, CMD_GETALL, m);
  }
  static unsigned items(const zl::message& page) { return page.get(STD_LIST, vector<zl::message>()).size(); }

  std::string root_, clock_;
  pid_t pid_ = -1;
  zl::Looper* loop_ = nullptr;
  zl::Handler client_;
};

TEST_F(CbHandlerTest, EmptyListAndPagesWithCookies) {
  zl::message first = ask(1, CMD_GETALL);
  EXPECT_TRUE(first.has(STD_LIST));
  EXPECT_EQ(items(first), 0u);
  EXPECT_EQ(first.get(STD_COUNT, 9u), 0u);
  EXPECT_FALSE(first.has(STD_COOKIE));
  EXPECT_EQ(open(), 0u) << "no listing left behind";

  // Objects of about 25000 flattened bytes: two to a page.
  set(5, 25000);
  zl::message limit;
  limit.set(STD_LIMIT, 1u);  // no effect on the page size
  first = ask(1, CMD_GETALL, limit);
  EXPECT_EQ(items(first), 2u);
  EXPECT_EQ(first.get(STD_COUNT, 0u), 5u);
  ASSERT_TRUE(first.has(STD_COOKIE));
  unsigned cookie = first.get(STD_COOKIE, 0u);
  vector<zl::message> objs = first.get(STD_LIST, vector<zl::message>());
  EXPECT_EQ(objs[0].get(STD_ID, 0u), 1u) << "numbered from 1";
  EXPECT_EQ(open(), 1u);
  zl::message second = page(cookie);
  EXPECT_EQ(items(second), 2u);
  EXPECT_EQ(second.get(STD_COOKIE, 0u), cookie);
  zl::message last = page(cookie);
  EXPECT_EQ(items(last), 1u);
  EXPECT_FALSE(last.has(STD_COOKIE)) << "the last page carries no cookie";
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(zl::getErrno(page(cookie)), ERR_FAILED) << "a finished listing is gone";
}

TEST_F(CbHandlerTest, CountObjectAndOwnCommands) {
  set(3, 10);
  EXPECT_EQ(ask(1, CMD_GETCOUNT).get(STD_COUNT, 0u), 3u);
  zl::message want;
  want.set(STD_ID, 3u);
  EXPECT_EQ(ask(1, CMD_GETOBJ, want).get(A2, 99u), 2u) << "the third object";
  want.set(STD_ID, 4u);
  zl::message none = ask(1, CMD_GETOBJ, want);
  EXPECT_EQ(zl::getErrno(none), ERR_NOTFOUND);
  EXPECT_EQ(std::string(zl::getError(none).c_str()), "");
  // A standard command registered with addCmd is the callable's.
  EXPECT_EQ(std::string(ask(1, CMD_GET).get(kText, string()).c_str()), "mine");
  // Unknown commands go to the base handler.
  EXPECT_EQ(zl::getErrno(ask(1, 0x777)), ERR_NOTIMP);
}

TEST_F(CbHandlerTest, BigObjectsGetAPageOfTheirOwnAndOnlyUnsendableOnesGo) {
  // 70000 bytes: more than a page holds, so a page of its own; 2 MiB: more
  // than the bus carries, left out.
  set(4, 100, 1, 70000);
  zl::message first = ask(1, CMD_GETALL);
  EXPECT_EQ(first.get(STD_COUNT, 0u), 4u);
  EXPECT_EQ(items(first), 1u);
  unsigned cookie = first.get(STD_COOKIE, 0u);
  zl::message big = page(cookie);
  ASSERT_EQ(items(big), 1u);
  EXPECT_EQ(big.get(STD_LIST, vector<zl::message>())[0].get(A2, 99u), 1u);
  zl::message rest = page(cookie);
  EXPECT_EQ(items(rest), 2u);
  EXPECT_FALSE(rest.has(STD_COOKIE));

  set(3, 100, 1, 2u << 20);
  first = ask(1, CMD_GETALL);
  EXPECT_EQ(first.get(STD_COUNT, 0u), 2u) << "the object that cannot be sent is not counted";
  EXPECT_EQ(items(first), 2u);
}

TEST_F(CbHandlerTest, StopDisconnectAndLimits) {
  set(5, 25000);
  unsigned cookie = ask(1, CMD_GETALL).get(STD_COOKIE, 0u);
  EXPECT_EQ(open(), 1u);
  zl::message stop;
  stop.set(STD_COOKIE, cookie);
  EXPECT_FALSE(zl::isError(ask(1, CMD_STOPGETALL, stop)));
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(zl::getErrno(ask(1, CMD_STOPGETALL, stop, 500)), ERR_TIMEOUT) << "no reply for an unknown listing";

  // A requester that goes away mid-listing leaves nothing behind.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    setenv("ZL_SERVICE", std::to_string(kOther).c_str(), 1);
    zl::Looper l;
    zl::Handler c;
    l.addHandler(9, &c);
    zl::message m;
    m.set(SYS_TO, vector<unsigned>{kServer, 1});
    zl::message r = c.exchangeCmd(m, CMD_GETALL, 5000);
    _exit(r.has(STD_COOKIE) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(other, &st, 0), other);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  long long end = nowMs() + 10000;
  while (open() != 0 && nowMs() < end) usleep(20000);
  EXPECT_EQ(open(), 0u);

  // At most eight open listings per requester: the oldest go.
  vector<unsigned> cookies;
  for (int i = 0; i < 10; i++) cookies.push_back(ask(1, CMD_GETALL).get(STD_COOKIE, 0u));
  EXPECT_EQ(open(), 8u);
  EXPECT_EQ(zl::getErrno(page(cookies[0])), ERR_FAILED) << "the oldest went first";
  EXPECT_FALSE(zl::isError(page(cookies[9])));

  // Listings idle for over a minute are dropped.
  ASSERT_TRUE(zl::setTestClock(clock_.c_str(), 61000, 0));
  end = nowMs() + 30000;
  while (open() != 0 && nowMs() < end) usleep(50000);
  EXPECT_EQ(open(), 0u);
}

}  // namespace
