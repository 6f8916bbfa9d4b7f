// The bus between two real processes: this test (service 200) and the
// qmsg_testpeer program (service 201), both under a temporary runtime root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/transport.h"
#include "platform/qmsg/tests/rawbus.h"

namespace {

const zl::u32_id F1(1);
const zl::u32_id F5(5);
const unsigned kSelf = 200, kPeer = 201;

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

long long nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The default h stands for no handler: path(200) gives [200] and path(201, 1) gives [201, 1].
vector<unsigned> path(unsigned s, unsigned h = 0xffffffffu) {
  vector<unsigned> p;
  p.push_back(s);
  if (h != 0xffffffffu) p.push_back(h);
  return p;
}

zl::message req(vector<unsigned> to, unsigned cmd) {
  zl::message m;
  m.set(SYS_TO, to);
  m.set(SYS_CMD, uint32_t(cmd));
  return m;
}

// Runs loop passes until cond() holds or ms pass; true when it holds.
template <class F>
bool pumpUntil(zl::Looper& loop, F cond, int ms = 3000) {
  long long end = nowMs() + ms;
  // The condition is tested before the deadline, so one that already holds needs no pass, and one
  // met during the last pass still counts.
  while (!cond()) {
    if (nowMs() > end) return false;
    loop.runner().runOnce(10);
  }
  return true;
}

void pumpFor(zl::Looper& loop, int ms) {
  // The condition never holds, so the false result is expected and dropped. Tests use this to give
  // an unwanted message time to show up.
  pumpUntil(loop, [] { return false; }, ms);
}

class Recorder : public zl::Handler {
 public:
  zl::message cmdUnknown(const zl::message& r, unsigned cmd) override {
    // Both vectors grow together, so cmds[i] is the command of got[i].
    got.push_back(r);
    cmds.push_back(cmd);
    return zl::message();
  }
  void cmdDisconnected(const zl::message& r) override { gone.push_back(r); }
  std::vector<zl::message> got;
  std::vector<unsigned> cmds;
  std::vector<zl::message> gone;
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmsg-bus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The environment is set before a test makes its looper or forks the peer. The peer inherits
    // the root and ZL_NOLEAVE and replaces only ZL_SERVICE.
    setenv("OMBRELIX_ROOT", root_.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_SERVICE", std::to_string(kSelf).c_str(), 1);
  }
  void TearDown() override {
    // The peer goes first, so it can not write into the directory while it is being deleted.
    stopPeer();
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  void startPeer() {
    const char* bdir = getenv("OMB_BUILD_DIR");
    std::string prog = std::string(bdir ? bdir : ".") + "/bin/qmsg_testpeer";
    std::string sock = root_ + "/ram/zlbus/" + std::to_string(kPeer);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Set after the fork, so the change stays in the child and this process remains service 200.
      setenv("ZL_SERVICE", std::to_string(kPeer).c_str(), 1);
      execl(prog.c_str(), "qmsg_testpeer", (char*)nullptr);
      // Reached only when execl fails. _exit ends the child without running the test program's
      // exit handlers or flushing its copied output buffers.
      _exit(127);
    }
    long long end = nowMs() + 5000;
    struct stat st;
    // The peer's socket file is the sign that it is up. It is looked for every 5 ms, for at most 5
    // s.
    while (stat(sock.c_str(), &st) != 0) {
      ASSERT_LT(nowMs(), end) << "peer did not come up: " << prog;
      usleep(5000);
    }
  }
  void stopPeer() {
    // kill with -1 would signal every process it may reach, so only a real child passes. Resetting
    // pid_ makes a second call do nothing. A peer that has already ended is still reaped here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(Bus, PostGetsFirstReplyOnlyAndFromTheLoop) {
  startPeer();
  zl::Looper loop;
  Recorder h;
  loop.addHandler(7, &h);

  int calls = 0;
  zl::message got;
  zl::message m = req(path(kPeer, 1), 1);
  // The peer answers command 1 with the value plus one, so 41 comes back as 42.
  m.set(F1, 41u);
  h.postMessage(m, 2000, [&](const zl::message& r) {
    ++calls;
    got = r;
  });
  EXPECT_EQ(calls, 0) << "callback must not run inside postMessage";
  ASSERT_TRUE(pumpUntil(loop, [&] { return calls == 1; }));
  EXPECT_EQ(got.get(F1, 0u), 42u);
  EXPECT_FALSE(zl::isError(got));

  // Command 2 answers twice: the first reply wins, the second is dropped.
  calls = 0;
  h.postMessage(req(path(kPeer, 1), 2), 2000, [&](const zl::message& r) {
    ++calls;
    got = r;
  });
  ASSERT_TRUE(pumpUntil(loop, [&] { return calls == 1; }));
  // The second answer gets 200 ms to arrive; without this wait the count could be checked before
  // it had a chance to show.
  pumpFor(loop, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.get(F1, 0u), 1u);

  // A cancelled post never calls back.
  calls = 0;
  unsigned id = h.postMessage(req(path(kPeer, 1), 1), 2000, [&](const zl::message&) { ++calls; });
  // Cancelled before any loop pass, so the callback can not have run yet and a count of 0 proves
  // that the cancel worked.
  h.cancelPost(id);
  pumpFor(loop, 200);
  EXPECT_EQ(calls, 0);
}

TEST_F(Bus, TimeOutsAreDeliveredAsErrTimeout) {
  startPeer();
  zl::Looper loop;
  Recorder h;
  loop.addHandler(7, &h);

  zl::message got;
  bool done = false;
  long long t0 = nowMs();
  // The test counts on the peer leaving command 3 unanswered, so that only the time-out can end
  // the request.
  h.postMessage(req(path(kPeer, 1), 3), 100, [&](const zl::message& r) {
    got = r;
    done = true;
  });
  ASSERT_TRUE(pumpUntil(loop, [&] { return done; }));
  EXPECT_GE(nowMs() - t0, 100);
  EXPECT_TRUE(zl::isError(got));
  EXPECT_EQ(zl::getErrno(got), ERR_TIMEOUT);

  t0 = nowMs();
  zl::message r = h.exchangeMessage(req(path(kPeer, 1), 3), 150);
  long long took = nowMs() - t0;
  EXPECT_EQ(zl::getErrno(r), ERR_TIMEOUT);
  EXPECT_GE(took, 150);
  // The lower bound is exact, while the upper one is wide so that a busy machine does not fail the
  // test.
  EXPECT_LT(took, 2000);
}

// A time-out given in milliseconds never fires before that many milliseconds,
// wherever in a 1/100 s tick the request went out. The loop is spun without
// sleeping, so an expiry that comes early is seen at once.
TEST_F(Bus, TimeOutsNeverFireEarly) {
  startPeer();
  zl::Looper loop;
  Recorder h;
  loop.addHandler(7, &h);

  // Values below, on and between multiples of the 10 ms tick, where rounding down would show as an
  // early expiry.
  const unsigned kTimeouts[] = {1, 9, 10, 23, 30, 47};
  const unsigned kN = sizeof(kTimeouts) / sizeof(kTimeouts[0]);
  for (int round = 0; round < 6; ++round) {
    long long sent[kN], fired[kN];
    unsigned done = 0;
    for (unsigned i = 0; i < kN; ++i) {
      fired[i] = -1;
      // Six pauses of 1.3 ms take at least 7.8 ms, most of a 10 ms tick.
      usleep(1300);  // spread the sends over the tick
      // Taken before the post, so time spent inside the call only lengthens the measured wait and
      // can not make a correct time-out look early.
      sent[i] = nowUs();
      // The index is copied because the loop moves on before the callback runs. The arrays and the
      // counter are held by reference and must live until every callback of the round has run.
      h.postMessage(req(path(kPeer, 1), 3), kTimeouts[i], [&, i](const zl::message& r) {
        fired[i] = nowUs();
        ++done;
        EXPECT_EQ(zl::getErrno(r), ERR_TIMEOUT);
      });
    }
    long long end = nowMs() + 3000;
    while (done < kN && nowMs() < end) loop.runner().runOnce(0);
    ASSERT_EQ(done, kN);
    for (unsigned i = 0; i < kN; ++i)
      EXPECT_GE(fired[i] - sent[i], kTimeouts[i] * 1000LL)
          << "post time-out " << kTimeouts[i] << " ms, round " << round;
  }
  // 13 ms lies between two ticks: cut down to one tick, the wait could end after 10 ms, under the
  // bound of 13000 us. The 0.7 ms pauses shift the starting point from round to round.
  for (int round = 0; round < 8; ++round) {
    usleep(700);
    long long t0 = nowUs();
    zl::message r = h.exchangeMessage(req(path(kPeer, 1), 3), 13);
    long long took = nowUs() - t0;
    EXPECT_EQ(zl::getErrno(r), ERR_TIMEOUT);
    EXPECT_GE(took, 13000LL) << "exchange time-out, round " << round;
  }
}

// Posts with different time-outs, made in any order: each one times out at
// its own deadline, a short one made after a long one does not wait for it,
// and a cancelled one takes nobody else's time-out with it.
TEST_F(Bus, EachPostTimesOutAtItsOwnDeadline) {
  startPeer();
  zl::Looper loop;
  Recorder h;
  loop.addHandler(7, &h);

  const unsigned kMs[] = {20000, 150, 80, 300};  // the third is cancelled
  long long t0 = nowMs();
  long long fired[4] = {-1, -1, -1, -1};
  std::vector<unsigned> order;
  unsigned ids[4];
  // With index 2 cancelled, the posts of 150 ms and 300 ms are the ones to expire, giving the
  // order 1, 3. The 20 s post was made first, so a queue served in posting order would hold both
  // back.
  for (unsigned i = 0; i < 4; ++i)
    ids[i] = h.postMessage(req(path(kPeer, 1), 3), kMs[i], [&, i](const zl::message& r) {
      fired[i] = nowMs() - t0;
      order.push_back(i);
      EXPECT_EQ(zl::getErrno(r), ERR_TIMEOUT);
    });
  h.cancelPost(ids[2]);
  ASSERT_TRUE(pumpUntil(loop, [&] { return fired[3] >= 0; }, 5000));
  EXPECT_EQ(order, (std::vector<unsigned>{1, 3}));
  EXPECT_GE(fired[1], 150);
  EXPECT_GE(fired[3], 300);
  EXPECT_LT(fired[3], 5000);
  EXPECT_EQ(fired[0], -1);
  // The long post must still be waiting: cancelling index 2 did not remove it, and the other
  // expiries did not end it.
  EXPECT_TRUE(h.postPending(ids[0]));
  // Its callback refers to locals that are destroyed before h and loop, so it is withdrawn while
  // they still exist.
  h.cancelPost(ids[0]);
}

TEST_F(Bus, ExchangeBlocksOtherWorkUntilItReturns) {
  startPeer();
  zl::Looper loop;
  Recorder h;
  loop.addHandler(7, &h);

  bool timerRan = false;
  // A delay of 0 makes the timer due at once, so it would show up if the exchange ran timers while
  // waiting.
  loop.runner().addTimer(0, [&] { timerRan = true; });
  // The peer first sends command 50 to [200,7], then answers 200 ms later.
  zl::message r = h.exchangeMessage(req(path(kPeer, 1), 5), 3000);
  EXPECT_FALSE(zl::isError(r));
  EXPECT_FALSE(timerRan) << "timers wait while an exchange waits";
  EXPECT_TRUE(h.cmds.empty()) << "requests wait while an exchange waits";
  // Both must still arrive afterwards: the exchange delays the timer and the request but loses
  // neither.
  ASSERT_TRUE(pumpUntil(loop, [&] { return timerRan && h.cmds.size() == 1; }));
  EXPECT_EQ(h.cmds[0], 50u);
  const vector<uint32_t>* from = h.got[0].find(SYS_FROM);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ((*from)[0], kPeer);
}

// A peer that is not this library may answer on a connection of its own
// instead of the one that carried the request: the exchange still gets it.
TEST_F(Bus, ExchangeTakesAnAnswerThatComesOnAnotherConnection) {
  const unsigned kRaw = 202;
  std::string sock = root_ + "/ram/zlbus/" + std::to_string(kRaw);
  zl::Looper loop;  // makes the bus directory and this process's socket
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before the fork, so a connection made before the child reaches accept waits
  // in the backlog and no start-up polling is needed.
  ASSERT_EQ(listen(lfd, 4), 0);
  // Kept in pid_ so that TearDown kills and reaps this child like the usual peer.
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    int c = accept(lfd, nullptr, nullptr);
    // Reads the request off the accepted connection, then answers on a
    // connection of its own and keeps the first one open.
    char buf[4096];
    size_t have = 0;
    zl::message r;
    // A frame is a 4-byte little-endian length and then the body. A read may return only part of
    // it, so bytes are gathered until 4 + len are there: a body of 100 bytes needs 104.
    while (c >= 0 && have < sizeof buf) {
      ssize_t n = read(c, buf + have, sizeof buf - have);
      if (n <= 0) _exit(1);
      have += size_t(n);
      if (have >= 4) {
        uint32_t len = uint32_t((unsigned char)buf[0]) | uint32_t((unsigned char)buf[1]) << 8 |
                       uint32_t((unsigned char)buf[2]) << 16 | uint32_t((unsigned char)buf[3]) << 24;
        if (have >= 4 + len) {
          if (!r.unflatten(buf + 4, len)) _exit(2);
          break;
        }
      }
    }
    zl::message answer;
    answer.set(F1, 77u);
    answer.set(SYS_TO, vector<uint32_t>{kSelf});
    answer.set(SYS_FROM, vector<uint32_t>{kRaw});
    // The answer does not come back on the request's connection, so the copied id says which
    // request it belongs to.
    answer.set(SYS_REQID, r.get(SYS_REQID, 0u));
    answer.set(zl::bool_id(0xff0004), true);
    rawbus::Client out(root_ + "/ram/zlbus/" + std::to_string(kSelf));
    if (!out.ok() || !out.send(answer)) _exit(3);
    // Exiting would close the first connection, and the exchange could then end with a disconnect
    // instead of the answer. The child stays until it is killed.
    pause();
    _exit(0);
  }
  // The child has its own copy of the listening socket from the fork.
  close(lfd);
  zl::Handler h;
  loop.addHandler(1, &h);
  long long t0 = nowMs();
  zl::message r = h.exchangeMessage(req(path(kRaw), 5), 10000);
  EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(F1, 0u), 77u);
  // Well below the 10 s time-out, so the answer itself must have ended the wait.
  EXPECT_LT(nowMs() - t0, 5000);
}

TEST_F(Bus, SubscriptionsAndFilteredNotices) {
  startPeer();
  zl::Looper loop;
  Recorder all, nine;
  loop.addHandler(7, &all);
  loop.addHandler(8, &nine);
  all.subscribe(path(kPeer, 1), 0x77);
  zl::message filter;
  filter.set(F5, 9u);
  nine.subscribe(path(kPeer, 1), 0x77, filter);
  all.subscribe(path(kPeer, 1), 0x77);  // the same subscription counts once

  // Command 9 answers how many subscriptions the peer holds: 2 after three calls, as the repeated
  // one adds nothing, and 1 after the unsubscribe further down.
  zl::message n = loop.exchangeMessage(req(path(kPeer, 1), 9), 2000);
  EXPECT_EQ(n.get(F1, 0u), 2u);

  // This notice has F5 = 3 and fails the filter for 9; the next has F5 = 9 and passes. So one
  // recorder gets both and the other only the one with F1 = 2.
  zl::message a = req(path(kPeer, 1), 7);
  a.set(F1, 1u);
  a.set(F5, 3u);
  EXPECT_FALSE(zl::isError(loop.exchangeMessage(a, 2000)));
  zl::message b = req(path(kPeer, 1), 7);
  b.set(F1, 2u);
  b.set(F5, 9u);
  EXPECT_FALSE(zl::isError(loop.exchangeMessage(b, 2000)));

  ASSERT_TRUE(pumpUntil(loop, [&] { return all.got.size() == 2 && nine.got.size() == 1; }));
  // The condition above holds as soon as the expected notices are in. The extra 100 ms lets a
  // surplus one arrive before the counts are checked again.
  pumpFor(loop, 100);
  EXPECT_EQ(all.got.size(), 2u);
  ASSERT_EQ(nine.got.size(), 1u);
  EXPECT_EQ(nine.got[0].get(F1, 0u), 2u);
  EXPECT_EQ(all.cmds[0], 0x77u);
  const vector<uint32_t>* from = all.got[0].find(SYS_FROM);
  ASSERT_NE(from, nullptr);
  // A notice names the handler it came from as well as the service: [201, 1].
  ASSERT_EQ(from->size(), 2u);
  EXPECT_EQ((*from)[0], kPeer);
  EXPECT_EQ((*from)[1], 1u);

  all.unsubscribe(path(kPeer, 1), 0x77);
  n = loop.exchangeMessage(req(path(kPeer, 1), 9), 2000);
  EXPECT_EQ(n.get(F1, 0u), 1u);
}

TEST_F(Bus, PeerDisconnectIsAnnouncedAndFailsItsPosts) {
  startPeer();
  zl::Looper loop;
  Recorder h;
  loop.addHandler(7, &h);
  zl::message got;
  bool done = false;
  // Without a time-out, only the loss of the peer can end this post, so the ERR_NOPATH below must
  // come from the disconnect.
  h.postMessage(req(path(kPeer, 1), 3), zl::Handler::NO_TIMEOUT, [&](const zl::message& r) {
    got = r;
    done = true;
  });
  h.sendMessage(req(path(kPeer, 1), 8));  // the peer ends itself
  ASSERT_TRUE(pumpUntil(loop, [&] { return done && !h.gone.empty(); }));
  EXPECT_EQ(zl::getErrno(got), ERR_NOPATH);
  const vector<uint32_t>* from = h.gone[0].find(SYS_FROM);
  ASSERT_NE(from, nullptr);
  // The announcement concerns the whole process, so its path is [201] with no handler part.
  ASSERT_EQ(from->size(), 1u);
  EXPECT_EQ((*from)[0], kPeer);
}

TEST_F(Bus, DescriptorTravelsAndTheSenderKeepsItsOwn) {
  startPeer();
  zl::Looper loop;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  zl::message m = req(path(kPeer, 1), 4);
  m.set(SYS_FD, uint32_t(p[1]));
  zl::message r = loop.exchangeMessage(m, 3000);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(F1, 0u), 4u);
  EXPECT_NE(fcntl(p[1], F_GETFD), -1) << "the sender's descriptor stays open";
  // This end is closed before the read so that the pipe is not held open from here. If the peer
  // had closed its copy without writing, the read would return 0 rather than wait.
  close(p[1]);
  char buf[8] = {};
  EXPECT_EQ(read(p[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  close(p[0]);
}

TEST_F(Bus, PolicyRefusalAndSystemRequests) {
  startPeer();
  zl::Looper loop;
  struct Case {
    bool setPolicy;
    unsigned policy;
    bool refused;
  } cases[] = {{false, 0, false}, {true, 0x80, true}, {true, 0xffffc000u, false}, {true, 0x7fffffff, true}};
  for (const Case& c : cases) {
    zl::message m = req(path(kPeer, 1), 6);
    // The first row leaves the key out instead of sending 0, so it covers a request without any
    // policy.
    if (c.setPolicy) m.set(SYS_POLICY, uint32_t(c.policy));
    zl::message r = loop.exchangeMessage(m, 2000);
    if (c.refused) {
      // A refusal carries only the error number; its text is empty.
      EXPECT_EQ(zl::getErrno(r), ERR_INUSE) << std::hex << c.policy;
      EXPECT_EQ(zl::getError(r).size(), 0u);
    } else {
      EXPECT_FALSE(zl::isError(r)) << std::hex << c.policy;
      EXPECT_EQ(r.get(F1, 0u), 6u);
    }
  }
}

TEST_F(Bus, MissingDestinationsAnswerErrNopath) {
  startPeer();
  zl::Looper loop;
  // No process serves 250, while in the next line the peer is running but has no handler 99. The
  // sender gets the same error for both.
  EXPECT_EQ(zl::getErrno(loop.exchangeMessage(req(path(250, 1), 1), 1000)), ERR_NOPATH);
  EXPECT_EQ(zl::getErrno(loop.exchangeMessage(req(path(kPeer, 99), 1), 1000)), ERR_NOPATH);
  // An empty post is a deferred call, answered on a later pass.
  bool done = false;
  zl::message got;
  loop.postMessage(zl::message(), 1000, [&](const zl::message& r) {
    done = true;
    got = r;
  });
  EXPECT_FALSE(done);
  ASSERT_TRUE(pumpUntil(loop, [&] { return done; }));
  EXPECT_EQ(zl::getErrno(got), ERR_NOPATH);
}

TEST_F(Bus, BrokenFramesDropOnlyThatConnection) {
  startPeer();
  std::string sock = root_ + "/ram/zlbus/" + std::to_string(kPeer);
  // The first case is only a length, 0x7fffffff in little-endian order. The second announces 6
  // bytes and sends 6 that do not form a message. The explicit string lengths keep the zero bytes,
  // which would otherwise end the string.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"over the limit", std::string("\xff\xff\xff\x7f", 4)},
      {"garbage body", std::string("\x06\x00\x00\x00\xde\xad\xbe\xef\x01\x02", 10)},
  };
  for (const Case& c : cases) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(fd, (sockaddr*)&sa, sizeof sa), 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    // If the peer kept the connection open, the read would fail after 3 s and return -1 instead of
    // hanging. A return of 0 means that the peer closed it.
    struct timeval tv = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    EXPECT_EQ(read(fd, &b, 1), 0) << c.name << ": the peer closes the connection";
    close(fd);
  }
  zl::Looper loop;
  zl::message m = req(path(kPeer, 1), 1);
  m.set(F1, 1u);
  // Command 1 adds one, so 2 shows that the peer still handles requests after both bad
  // connections.
  EXPECT_EQ(loop.exchangeMessage(m, 2000).get(F1, 0u), 2u) << "the peer still serves";
}

class Keeper : public zl::Handler {
 public:
  void savePermData(zl::message& d) override { d.set(F1, value); }
  void loadPermData(const zl::message& d) override { loaded = d.get(F1, 0u); }
  void cmdShutdown() override { ++shutdowns; }
  unsigned value = 0, loaded = 0;
  int shutdowns = 0;
};

TEST_F(Bus, ShutdownRunsTheExitPathAndKeepsPermanentData) {
  {
    // The inner block destroys the first looper and handler before a second looper takes the same
    // service number, as a restarted process would.
    zl::Looper loop;
    Keeper k;
    k.value = 1234;
    loop.addHandler(3, &k);
    // Self messages go through the local queue; shutdown makes run() return.
    loop.sendMessage(req(path(kSelf), CMD_SHUTDOWN));
    long long t0 = nowMs();
    EXPECT_EQ(loop.run(), 0);
    EXPECT_LT(nowMs() - t0, 2000);
    EXPECT_EQ(k.shutdowns, 1);
  }
  // Permanent data is filed by service and handler, here as 200.3.
  std::string file = root_ + "/ram/zlperm/" + std::to_string(kSelf) + ".3";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  zl::Looper loop;
  Keeper k;
  loop.addHandler(3, &k);
  // Checked right after addHandler, without a loop pass: the saved value must be loaded by the
  // time that call returns.
  EXPECT_EQ(k.loaded, 1234u);
  EXPECT_NE(stat(file.c_str(), &st), 0) << "loaded data is removed";
}

TEST_F(Bus, IdleLeaveAndBlockLeave) {
  // SetUp sets this variable for all the tests in this fixture; here it is cleared before the
  // looper is made so that idle leaving can happen.
  unsetenv("ZL_NOLEAVE");
  zl::Looper loop;
  Keeper k;
  loop.addHandler(3, &k);
  loop.setupLeave(10);
  long long t0 = nowMs();
  loop.blockLeave();
  // Timer delays count 1/100 s, so 30 is 300 ms. The looper may leave only once the block is
  // lifted, which gives the lower bound of 300 below.
  loop.runner().addTimer(30, [&] { loop.unblockLeave(); });
  EXPECT_EQ(loop.run(), 0);
  long long took = nowMs() - t0;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 3000);
  // Leaving when idle runs the same handler shutdown as a shutdown command, and runs it once.
  EXPECT_EQ(k.shutdowns, 1);
}

TEST(Runner, TimersRunInDueOrderAndZeroDelayWaitsForAPass) {
  zl::ThinRunner r;
  std::vector<int> order;
  r.addTimer(2, [&] { order.push_back(2); });
  // The inner timer is also due at once but must wait for the next pass, so the first pass records
  // only 0. Otherwise a timer that keeps adding itself again could hold one pass forever.
  r.addTimer(0, [&] {
    order.push_back(0);
    r.addTimer(0, [&] { order.push_back(9); });
  });
  unsigned gone = r.addTimer(1, [&] { order.push_back(-1); });
  r.addTimer(1, [&] { order.push_back(1); });
  r.removeTimer(gone);
  r.removeTimer(gone);  // harmless
  // Neither a used-up id nor 0 may disturb the timers that remain.
  r.removeTimer(0);
  r.runOnce(0);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], 0);
  long long end = nowMs() + 2000;
  while (order.size() < 4 && nowMs() < end) r.runOnce(5);
  ASSERT_EQ(order.size(), 4u);
  // The final order is 0, 9, 1, 2: the timer with delay 2 comes last although it was added first.
  EXPECT_EQ(order[1], 9);
  EXPECT_EQ(order[2], 1);
  EXPECT_EQ(order[3], 2);
}

TEST(Runner, SocketsReportReadinessAndCanBeTakenBack) {
  zl::ThinRunner r;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int seen = 0;
  // The callback takes the byte out. Left in the pipe, it would keep the descriptor readable and
  // be reported again on later passes.
  r.addSocket(p[0], zl::ThinRunner::READ, [&](int fd, unsigned ev) {
    EXPECT_EQ(fd, p[0]);
    EXPECT_TRUE(ev & zl::ThinRunner::READ);
    char b;
    EXPECT_EQ(read(fd, &b, 1), 1);
    ++seen;
  });
  int hooks = 0;
  unsigned hook = r.addBeforeSleep([&] { ++hooks; });
  ASSERT_EQ(write(p[1], "x", 1), 1);
  r.runOnce(1000);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(hooks, 1);
  function<void(int, unsigned)> cb;
  // The first removal hands the callback back through the pointer; the second finds nothing and
  // returns false.
  EXPECT_TRUE(r.removeSocket(p[0], &cb));
  EXPECT_TRUE(bool(cb));
  EXPECT_FALSE(r.removeSocket(p[0]));
  r.removeBeforeSleep(hook);
  // This byte stays unread in the pipe, so an unchanged count shows that the descriptor is no
  // longer watched, and the hook must not run again either.
  ASSERT_EQ(write(p[1], "y", 1), 1);
  r.runOnce(0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(hooks, 1);
  EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "removeSocket does not close";
  close(p[0]);
  close(p[1]);
}

TEST(Runner, DescriptorsEpollRefusesAreReportedAsPollWould) {
  zl::ThinRunner r;
  // A regular file is always ready; a descriptor that is not open reports an
  // error (with the flags it asked for) on every pass.
  char path[] = "/tmp/qmsg-runner-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The name goes at once, and the file itself disappears when its descriptor is closed.
  unlink(path);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int closed = p[1];
  // A newly opened descriptor takes the lowest free number, so opening one between here and the
  // passes could make this number valid again.
  close(closed);
  unsigned fileEv = 0, badEv = 0;
  int fileCalls = 0, badCalls = 0;
  r.addSocket(file, zl::ThinRunner::READ, [&](int, unsigned ev) { fileEv = ev; ++fileCalls; });
  r.addSocket(closed, zl::ThinRunner::READ, [&](int, unsigned ev) { badEv = ev; ++badCalls; });
  long long t0 = nowMs();
  // Each pass is allowed to wait 1000 ms, so finishing both within 500 ms shows that neither
  // slept.
  r.runOnce(1000);
  r.runOnce(1000);
  EXPECT_LT(nowMs() - t0, 500) << "ready descriptors must not sleep";
  EXPECT_EQ(fileCalls, 2);
  EXPECT_EQ(fileEv, unsigned(POLLIN));
  EXPECT_EQ(badCalls, 2);
  EXPECT_EQ(badEv, unsigned(POLLERR | POLLIN));
  r.removeSocket(file);
  r.removeSocket(closed);
  // After removal even descriptors that are always ready must cause no calls, so both counts stay
  // at 2.
  r.runOnce(0);
  EXPECT_EQ(fileCalls, 2);
  EXPECT_EQ(badCalls, 2);
  close(file);
  close(p[0]);
}

TEST(Runner, AForkedChildDoesNotDisturbTheParentsWatch) {
  // The kernel's watch list would be shared with a child: the child's
  // changes must stay its own.
  zl::ThinRunner r;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int seen = 0;
  r.addSocket(p[0], zl::ThinRunner::READ, [&](int fd, unsigned) {
    char b;
    if (read(fd, &b, 1) == 1) ++seen;
  });
  // A pass before the fork, so that the parent is already watching the pipe when the child is
  // made.
  r.runOnce(0);
  pid_t pid = fork();
  if (pid == 0) {
    // If this reached the shared kernel list, the parent would no longer see its own pipe become
    // readable.
    r.removeSocket(p[0]);
    int q[2];
    if (pipe(q) != 0) _exit(2);
    bool got = false;
    r.addSocket(q[0], zl::ThinRunner::READ, [&](int, unsigned) { got = true; });
    if (write(q[1], "x", 1) != 1) _exit(2);
    r.runOnce(1000);
    // The exit status carries the result: 0 when the child's own watch worked, 1 when its callback
    // did not run, 2 when its pipe could not be set up.
    _exit(got ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // The parent writes only after the child has ended, so all of the child's changes have been made
  // before the parent's watch is tested.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(write(p[1], "y", 1), 1);
  r.runOnce(1000);
  EXPECT_EQ(seen, 1);
  r.removeSocket(p[0]);
  close(p[0]);
  close(p[1]);
}

}  // namespace
