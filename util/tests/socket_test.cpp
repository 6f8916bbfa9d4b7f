// Socket ownership and callbacks on the runner, forceSend against peers that
// read slowly or not at all, and the before-sleep hooks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/sstream.h"
#include "platform/qmsg/runner.h"
#include "util/socket.h"

namespace {

std::string show(const Socket& s) {
  ostringstream os;
  os << s;
  string t = os.str();
  return std::string(t.data(), t.size());
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Socket, OwnershipCloseCallbacksAndPrinting) {
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp));
  std::string calls;
  int seen = 0;
  {
    Socket s(Socket::READ, [&](int, unsigned) { ++seen; });
    EXPECT_EQ("Socket{ -1 ic }", show(s));
    s.setCloseCb([&] { calls += "a"; });
    s.addCloseCb([&] { calls += "b"; });
    s.setFd(sp[0]);
    EXPECT_EQ("Socket{ " + std::to_string(sp[0]) + " icda }", show(s));
    EXPECT_TRUE(zl::getRunner()->hasSocket(sp[0]));
    ASSERT_EQ(1, write(sp[1], "x", 1));
    for (int i = 0; i < 200 && !seen; i++) zl::getRunner()->runOnce(50);
    EXPECT_GT(seen, 0);
    s.setFd(sp[0]);  // the same descriptor: nothing happens
    EXPECT_EQ("", calls);
    // A close callback set: removeFd closes instead of handing over.
    EXPECT_EQ(-1, s.removeFd());
    EXPECT_EQ("ab", calls);  // older first, once
    EXPECT_FALSE(isOpen(sp[0]));
    EXPECT_FALSE(zl::getRunner()->hasSocket(sp[0]));
  }
  EXPECT_EQ("ab", calls);  // dropped after its call
  close(sp[1]);

  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp));
  Socket plain(sp[0]);
  EXPECT_EQ(sp[0], plain.removeFd());  // no close callback: the caller owns it
  EXPECT_TRUE(isOpen(sp[0]));
  EXPECT_EQ(-1, plain.removeFd());

  Socket a(Socket::READ, [](int, unsigned) {});
  a.setFd(sp[0]);
  Socket b(Socket::WRITE, [](int, unsigned) {});
  b.setFd(sp[1]);
  a.swapFd(&b);
  EXPECT_EQ(sp[1], a.fd());
  EXPECT_EQ(Socket::READ, a.flags());
  EXPECT_TRUE(a.installed() && b.installed());
  EXPECT_TRUE(zl::getRunner()->hasSocket(sp[0]) && zl::getRunner()->hasSocket(sp[1]));
  Socket c(static_cast<Socket&&>(a));
  EXPECT_EQ("Socket{ -1  }", show(a));
  EXPECT_EQ(sp[1], c.fd());
  c.clear();
  b.clear();
  EXPECT_FALSE(isOpen(sp[0]) || isOpen(sp[1]));
  ostringstream os;
  os << static_cast<const Socket*>(nullptr);
  string t = os.str();
  EXPECT_EQ("(null)", std::string(t.data(), t.size()));
}

TEST(Socket, ClearedFromItsOwnCallback) {
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp));
  Socket* s = new Socket;
  std::string big(64, 'z');  // captured state that must stay valid while it runs
  bool ran = false;
  s->init(Socket::READ, [&, big](int, unsigned) {
    delete s;
    ran = big.size() == 64;
  });
  s->setFd(sp[0]);
  ASSERT_EQ(1, write(sp[1], "x", 1));
  for (int i = 0; i < 200 && !ran; i++) zl::getRunner()->runOnce(50);
  EXPECT_TRUE(ran);
  zl::getRunner()->runOnce(0);
  close(sp[1]);
}

// A connected TCP pair on loopback: the client side to send on, the
// accepted side for the peer.
void tcpPair(int* client, int* server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(l, 1));
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *server = accept(l, nullptr, nullptr);
  ASSERT_GE(*server, 0);
  close(l);
}

TEST(Socket, ForceSendClosesOnAPeerThatStopsReading) {
  // In a child: a forceSend that never returns must fail the test, not hang it.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    int c, s;
    tcpPair(&c, &s);
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bool closed = false;
    Socket sk(c);
    sk.setCloseCb([&] { closed = true; });
    std::string data(64 << 20, 'q');  // far more than any socket buffer
    auto t0 = std::chrono::steady_clock::now();
    sk.forceSend(data.data(), unsigned(data.size()));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    _exit(closed && sk.fd() == -1 && secs >= 0.9 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  ASSERT_TRUE(WIFEXITED(st)) << "forceSend did not return";
  EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST(Socket, ForceSendDeliversEverythingToASlowReader) {
  int c, s;
  tcpPair(&c, &s);
  const size_t total = 8 << 20;
  std::string data(total, 0);
  for (size_t i = 0; i < total; i++) data[i] = char(i * 131 + (i >> 13));
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < total) {
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Socket sk(c);
  sk.forceSend(data.data(), unsigned(total));
  EXPECT_EQ(c, sk.fd());
  reader.join();
  EXPECT_TRUE(got == data);
  close(s);
}

TEST(Socket, BeforeSleepHooksRepeatWhileOneAsks) {
  int left = 3, other = 0;
  OnBeforeSleep a([&] { return --left > 0; });
  {
    OnBeforeSleep b([&] {
      ++other;
      return false;
    });
    zl::getRunner()->runOnce(0);
    EXPECT_EQ(0, left);
    EXPECT_EQ(3, other);  // the whole list runs again each time
  }
  zl::getRunner()->runOnce(0);
  EXPECT_EQ(3, other);  // gone with its object
}

TEST(Socket, BindPortFamilies) {
  Socket none;
  EXPECT_FALSE(none.bindPort(AFI_IP, 0));
  Socket s4(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(s4.bindPort(AFI_IP, 0));
  Socket s6(socket(AF_INET6, SOCK_STREAM, 0));
  EXPECT_TRUE(s6.bindPort(AFI_IP6, 0));
  Socket o(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(o.bindPort(AFI_L2VPN, 0));
}

}  // namespace
