// The sender check of the transport against the real zexample program: a
// request's SYS_FROM names the connection's peer, a client path only for
// the connecting process (0x10000 + its pid), a service number only for
// the process that listens as that service. (That a disconnection notice
// from the wire is dropped shows at the serial-port manager, whose owners
// it would release: services/portman/tests/sender_test.cpp.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/qmsg/tests/rawbus.h"

namespace {

const unsigned kSvc = 200;
const zl::u32_id F1(1);

unsigned ownPath() { return 0x10000u + unsigned(getpid()); }

zl::message echo(unsigned from, unsigned reqId) {
  zl::message m = rawbus::request({kSvc, 1}, 1, from, reqId);
  m.set(F1, reqId);
  return m;
}

// A listening socket at `path`.
int listenAt(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(BusSender, OnlyTheConnectionsOwnPathsAreTaken) {
  rawbus::Service svc;
  ASSERT_TRUE(svc.start("zexample", kSvc));
  // This process listens as 201; a child listens as 202.
  int mine = listenAt(svc.socketOf(201));
  ASSERT_GE(mine, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int l = listenAt(svc.socketOf(202));
    if (write(ready[1], l >= 0 ? "y" : "n", 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  struct Row {
    const char* what;
    unsigned from;
    bool answered;
  };
  const Row rows[] = {
      {"own client path", ownPath(), true},
      {"another process's client path", ownPath() + 1, false},
      {"a made-up client path", 0x30000, false},
      {"the service this process listens as", 201, true},
      {"a service another process listens as", 202, false},
      {"a service nobody listens as", 203, false},
      {"the answering service itself", kSvc, false},
  };
  unsigned reqId = 1;
  for (const Row& r : rows) {
    rawbus::Client cl(svc.socketOf(kSvc));
    ASSERT_TRUE(cl.ok());
    ASSERT_TRUE(cl.send(echo(r.from, reqId)));
    zl::message got;
    bool answered = cl.receive(got, r.answered ? 5000 : 700);
    EXPECT_EQ(answered, r.answered) << r.what;
    if (answered) {
      EXPECT_EQ(got.get(F1, 0u), reqId) << r.what;
    }
    // A refused request costs the connection nothing: its own path works.
    ASSERT_TRUE(cl.send(echo(ownPath(), reqId + 1000)));
    EXPECT_TRUE(cl.receive(got, 5000)) << r.what;
    ++reqId;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(mine);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
