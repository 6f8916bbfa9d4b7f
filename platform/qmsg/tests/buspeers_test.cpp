// Who a service answers, against the real zexample program: replies go back
// on the asking connection, peers of another user are refused, the sockets'
// directory is private, and a request for another service is answered.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/tests/rawbus.h"

namespace {

const unsigned kSvc = 200, kClient = rawbus::ownClientPath();
const zl::u32_id F1(1);

zl::message echo(unsigned reqId, unsigned value, unsigned from = kClient) {
  zl::message m = rawbus::request({kSvc, 1}, 1, from, reqId);
  m.set(F1, value);
  return m;
}

// Two connections claiming one sender path (and the same request id) each
// get the answers to their own requests.
TEST(BusPeers, RepliesGoBackOnTheConnectionThatAsked) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  rawbus::Client a(svc.socketOf(kSvc)), b(svc.socketOf(kSvc));
  ASSERT_TRUE(a.ok() && b.ok());
  for (unsigned round = 0; round < 3; ++round) {
    ASSERT_TRUE(a.send(echo(5, 10 + round)));
    ASSERT_TRUE(b.send(echo(5, 20 + round)));
    zl::message ra, rb;
    ASSERT_TRUE(a.receive(ra)) << "round " << round;
    ASSERT_TRUE(b.receive(rb)) << "round " << round;
    EXPECT_EQ(ra.get(F1, 0u), 10 + round);
    EXPECT_EQ(rb.get(F1, 0u), 20 + round);
  }
}

// The sockets are reachable by the owner only, also when the directory was
// made open before.
TEST(BusPeers, TheSocketDirectoryIsPrivate) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "directory made 0755 before" : "fresh root");
    rawbus::Service svc;
    std::string dir = svc.root() + "/ram/zlbus";
    if (before) {
      ASSERT_EQ(mkdir((svc.root() + "/ram").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    ASSERT_TRUE(svc.start("zexample", kSvc));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// A client running as another user is refused even where the file system
// would let it reach the socket; a client of the same user is served.
TEST(BusPeers, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  std::string sock = svc.socketOf(kSvc);
  for (std::string d : {svc.root(), svc.root() + "/ram", svc.root() + "/ram/zlbus"})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0) << d;
  ASSERT_EQ(chmod(sock.c_str(), 0777), 0);

  enum { REFUSED = 0, ANSWERED = 1, NO_CONNECT = 2, NO_SETUID = 3, NO_END = 4 };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(NO_SETUID);
    rawbus::Client c(sock);
    if (!c.ok()) _exit(NO_CONNECT);
    zl::message r;
    c.send(echo(1, 1, rawbus::ownClientPath()));
    if (c.receive(r)) _exit(ANSWERED);
    _exit(c.closedWithin(2000) ? REFUSED : NO_END);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), REFUSED);

  rawbus::Client same(sock);
  zl::message r;
  ASSERT_TRUE(same.send(echo(2, 5)));
  ASSERT_TRUE(same.receive(r));
  EXPECT_EQ(r.get(F1, 0u), 5u);
}

// A request that reached the socket of a service it is not addressed to is
// answered with ERR_NOPATH (a one-way send gets nothing); the connection
// stays in use.
TEST(BusPeers, ARequestForAnotherServiceGetsErrNopath) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  rawbus::Client c(svc.socketOf(kSvc));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(rawbus::request({kSvc + 1, 1}, 1, kClient, 0)));
  ASSERT_TRUE(c.send(rawbus::request({kSvc + 1, 1}, 1, kClient, 8)));
  ASSERT_TRUE(c.send(rawbus::request({kSvc + 1}, 1, kClient, 9)));
  ASSERT_TRUE(c.send(echo(10, 3)));
  for (unsigned id : {8u, 9u}) {
    zl::message r;
    ASSERT_TRUE(c.receive(r)) << "request " << id;
    EXPECT_EQ(r.get(SYS_REQID, 0u), id);
    EXPECT_TRUE(zl::isError(r));
    EXPECT_EQ(zl::getErrno(r), ERR_NOPATH);
  }
  zl::message r;
  ASSERT_TRUE(c.receive(r));
  EXPECT_EQ(r.get(SYS_REQID, 0u), 10u);
  EXPECT_EQ(r.get(F1, 0u), 3u);
}

}  // namespace
