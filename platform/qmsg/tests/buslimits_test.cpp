// Input limits of a service's bus socket, against the real zexample program:
// raw clients hold incomplete frames or many connections, a normal client
// (this process's looper) must still be served, and stalled frames go.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/tests/rawbus.h"
#include "platform/qmsg/transport.h"

namespace {

const unsigned kSvc = 200, kSelf = 210, kClient = rawbus::ownClientPath();
const zl::u32_id F1(1);

using Conns = std::vector<std::unique_ptr<rawbus::Client>>;

// An echo through the bus library, as any service would ask.
bool echoAnswers(unsigned value) {
  setenv("ZL_SERVICE", std::to_string(kSelf).c_str(), 1);
  zl::Looper loop;
  zl::message m;
  m.set(SYS_TO, vector<uint32_t>({kSvc, 1}));
  m.set(SYS_CMD, 1u);
  m.set(F1, value);
  zl::message r = loop.exchangeMessage(m, 3000);
  EXPECT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  return r.get(F1, 0u) == value;
}

// Waits until each connection is closed by the service or `untilMs` passes;
// the time it went (-1: still open).
std::vector<long long> closeTimes(Conns& conns, long long untilMs) {
  std::vector<long long> at(conns.size(), -1);
  std::vector<pollfd> fds(conns.size());
  for (;;) {
    unsigned open = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      fds[i] = pollfd{at[i] < 0 ? conns[i]->fd() : -1, POLLIN, 0};
      if (at[i] < 0) ++open;
    }
    long long left = untilMs - rawbus::nowMs();
    if (!open || left <= 0) return at;
    if (poll(fds.data(), fds.size(), int(left < 50 ? left : 50)) <= 0) continue;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (at[i] >= 0 || !fds[i].revents) continue;
      char b[4096];
      ssize_t r = recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) at[i] = rawbus::nowMs();
    }
  }
}

// 150 peers each hold all but the last byte of a 1 MiB frame: the service
// keeps at most its input bound of them, stays small and serves others; the
// ones it kept go once they have made no progress for the stall time.
TEST(BusLimits, IncompleteFramesAreBoundedAndDroppedWhenStalled) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  ASSERT_TRUE(echoAnswers(1));
  const long base = svc.rssKb();
  ASSERT_GT(base, 0);

  const unsigned kLen = zl::MAX_FLAT_LENGTH;
  std::string partial(4 + kLen - 1, 'x');
  for (int i = 0; i < 4; ++i) partial[i] = char(kLen >> (8 * i));
  Conns conns;
  std::vector<long long> lastByte;
  for (int i = 0; i < 150; ++i) {
    std::unique_ptr<rawbus::Client> c(new rawbus::Client(svc.socketOf(kSvc)));
    ASSERT_TRUE(c->ok()) << i;
    timeval tv = {5, 0};
    setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!c->send(partial)) continue;  // dropped by the service meanwhile
    lastByte.push_back(rawbus::nowMs());
    conns.push_back(std::move(c));
  }
  // Those whose whole frame went in may still be dropped once read.
  std::vector<long long> early = closeTimes(conns, rawbus::nowMs() + 500);
  Conns kept;
  std::vector<long long> keptLast;
  for (size_t i = 0; i < conns.size(); ++i)
    if (early[i] < 0) {
      kept.push_back(std::move(conns[i]));
      keptLast.push_back(lastByte[i]);
    }
  EXPECT_GE(kept.size(), 1u);
  EXPECT_LE(kept.size(), size_t(zl::Transport::IN_LIMIT / kLen));
  long grown = svc.rssKb() - base;
  EXPECT_LT(grown, 40L * 1024) << "KiB taken by 150 incomplete 1 MiB frames";

  EXPECT_TRUE(echoAnswers(2)) << "a normal client is still served";

  std::vector<long long> at = closeTimes(kept, rawbus::nowMs() + zl::Transport::STALL_MS + 4000);
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_GE(at[i], 0) << "a stalled frame keeps its connection";
    EXPECT_GE(at[i] - keptLast[i], zl::Transport::STALL_MS - 100);
    EXPECT_LE(at[i] - keptLast[i], zl::Transport::STALL_MS + 3000);
  }
  EXPECT_TRUE(echoAnswers(3));
}

// The stall time counts from the last byte that came, not from the first.
TEST(BusLimits, AFrameThatTricklesInKeepsItsConnection) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  zl::message m = rawbus::request({kSvc, 1}, 1, kClient, 5);
  m.set(F1, 7u);
  const std::string whole = rawbus::frame(m);
  ASSERT_GT(whole.size(), 20u);

  Conns stalled;
  stalled.emplace_back(new rawbus::Client(svc.socketOf(kSvc)));
  rawbus::Client slow(svc.socketOf(kSvc));
  ASSERT_TRUE(slow.ok() && stalled[0]->ok());
  long long t0 = rawbus::nowMs();
  ASSERT_TRUE(stalled[0]->send(whole.substr(0, 10)));
  ASSERT_TRUE(slow.send(whole.substr(0, 10)));
  // One more byte of the slow frame every 3/10 of the stall time.
  const unsigned kStep = zl::Transport::STALL_MS * 3 / 10;
  size_t sent = 10;
  long long stallEnd = -1;
  for (int step = 1; step <= 4; ++step) {
    long long next = t0 + step * kStep;
    if (stallEnd < 0) stallEnd = closeTimes(stalled, next)[0];
    long long wait = next - rawbus::nowMs();
    if (wait > 0) usleep(useconds_t(1000 * wait));
    ASSERT_TRUE(slow.send(whole.substr(sent, 1))) << "step " << step;
    ++sent;
  }
  if (stallEnd < 0) stallEnd = closeTimes(stalled, t0 + zl::Transport::STALL_MS + 3000)[0];
  ASSERT_GE(stallEnd, 0) << "the stalled frame keeps its connection";
  EXPECT_GE(stallEnd - t0, zl::Transport::STALL_MS - 100);
  EXPECT_LE(stallEnd - t0, zl::Transport::STALL_MS + 3000);
  ASSERT_TRUE(slow.send(whole.substr(sent)));
  zl::message r;
  ASSERT_TRUE(slow.receive(r)) << "the slow frame's connection was dropped";
  EXPECT_EQ(r.get(SYS_REQID, 0u), 5u);
  EXPECT_EQ(r.get(F1, 0u), 7u);
}

// Accepted connections beyond the bound are closed at once; closing others
// makes room again.
TEST(BusLimits, ConnectionsBeyondTheBoundAreClosed) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  const unsigned kMax = zl::Transport::MAX_CONNS, kMore = 20;
  Conns conns;
  for (unsigned i = 0; i < kMax + kMore; ++i) {
    conns.emplace_back(new rawbus::Client(svc.socketOf(kSvc)));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  std::vector<long long> at = closeTimes(conns, rawbus::nowMs() + 1500);
  unsigned closed = 0;
  for (long long t : at) closed += t >= 0;
  EXPECT_EQ(closed, kMore);
  for (unsigned i = kMax; i < conns.size(); ++i) EXPECT_GE(at[i], 0) << "connection " << i;

  conns.resize(kMax - 1);  // room for one more: this process's looper
  usleep(200 * 1000);
  EXPECT_TRUE(echoAnswers(4));
}

}  // namespace
