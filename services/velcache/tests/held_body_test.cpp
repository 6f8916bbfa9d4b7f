// Held bodies: a pipe filled from an object file and sent by reference to
// a TCP socket that may take only part of it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/velcache/held_body.h"

namespace {

std::string pattern(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 251) % 23);
  return s;
}

// An object file: a head of headLen bytes, then the body.
class HeldBody : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velcache-held-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(dir.c_str());
  }
  int object(const std::string& body, size_t headLen) {
    std::string path = dir + "/o" + std::to_string(files.size());
    files.push_back(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string all = std::string(headLen, 'H') + body;
    EXPECT_EQ(write(fd, all.data(), all.size()), ssize_t(all.size()));
    fds.push_back(fd);
    return fd;
  }
  // A connected pair: the sender non-blocking with a small send buffer,
  // the receiver with a small receive buffer that is not read meanwhile.
  void connectPair(int* sender, int* receiver) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int r = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(r, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(connect(r, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(s, 0);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    close(l);
    fds.push_back(s);
    fds.push_back(r);
    *sender = s;
    *receiver = r;
  }
  // Reads exactly n bytes (the test's deadline guards a hang).
  std::string receive(int fd, size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) break;
      ssize_t k = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, size_t(k));
    }
    return got;
  }

  std::string dir;
  std::vector<std::string> files;
  std::vector<int> fds;
};

// A socket that takes part of a body: the rest is dropped from the scratch
// pipe, so the next body sent goes out alone and whole.
TEST_F(HeldBody, PartlyTakenBodyLeavesNothingBehind) {
  std::string first = pattern(100000, 'a'), second = pattern(70001, 'A');
  int f1 = object(first, 333), f2 = object(second, 4096);
  int h1 = held_body::hold(f1, 333, uint32_t(first.size()));
  int h2 = held_body::hold(f2, 4096, uint32_t(second.size()));
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  int s, r;
  connectPair(&s, &r);
  HeldBodySender sender;
  ssize_t n = sender.send(s, h1, uint32_t(first.size()));
  ASSERT_GT(n, 0);
  ASSERT_LT(size_t(n), first.size()) << "the socket took all of it: the case is not reached";
  EXPECT_EQ(receive(r, size_t(n)), first.substr(0, size_t(n)));
  // The second body arrives after exactly the bytes the first send
  // reported; whatever of it the socket does not take is sent from the
  // file, as the proxy does.
  std::string got;
  size_t sent = 0;
  while (sent < second.size()) {
    pollfd p{s, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ssize_t k;
    if (sent == 0) {
      k = sender.send(s, h2, uint32_t(second.size()));
    } else {
      std::string rest(second.size() - sent, 0);
      ASSERT_EQ(pread(f2, &rest[0], rest.size(), off_t(4096 + sent)), ssize_t(rest.size()));
      k = send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
    }
    if (k < 0 && errno == EAGAIN) continue;
    ASSERT_GT(k, 0) << strerror(errno);
    sent += size_t(k);
    got += receive(r, size_t(k));
  }
  EXPECT_EQ(got, second);
  held_body::drop(h1);
  held_body::drop(h2);
}

// The held pipe keeps the bytes the file had when it was held, and a held
// body is sent as often as it is asked for.
TEST_F(HeldBody, RepeatedSendsCarryTheHeldBytes) {
  std::string body = pattern(65536, 'k');
  int f = object(body, 300);
  int h = held_body::hold(f, 300, uint32_t(body.size()));
  ASSERT_GE(h, 0);
  int s, r;
  connectPair(&s, &r);
  int big = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(r, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  HeldBodySender sender;
  for (int i = 0; i < 5; ++i) {
    size_t sent = 0;
    std::string got;
    while (sent < body.size()) {
      ssize_t k = sent == 0 ? sender.send(s, h, uint32_t(body.size()))
                            : send(s, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (k < 0 && errno == EAGAIN) {
        pollfd p{s, POLLOUT, 0};
        poll(&p, 1, 20000);
        continue;
      }
      ASSERT_GT(k, 0) << strerror(errno);
      sent += size_t(k);
      got += receive(r, size_t(k));
    }
    EXPECT_EQ(got, body) << "send " << i;
  }
  held_body::drop(h);
}

// Only bodies up to the bound are held, and at most MAX_HELD at once.
TEST_F(HeldBody, HoldingIsBounded) {
  std::string body = pattern(20000, 'q');
  int f = object(body, 100);
  EXPECT_EQ(held_body::hold(f, 100, held_body::MAX_LEN + 1), -1);
  EXPECT_EQ(held_body::hold(f, 100, 0), -1);
  // More than the file has cannot be held.
  EXPECT_EQ(held_body::hold(f, 100, 20001), -1);
  unsigned before = held_body::held();
  std::vector<int> pipes;
  for (unsigned i = before; i < held_body::MAX_HELD; ++i) {
    int h = held_body::hold(f, 100, uint32_t(body.size()));
    ASSERT_GE(h, 0) << i;
    pipes.push_back(h);
  }
  EXPECT_EQ(held_body::hold(f, 100, uint32_t(body.size())), -1);
  held_body::drop(pipes.back());
  pipes.pop_back();
  int again = held_body::hold(f, 100, uint32_t(body.size()));
  EXPECT_GE(again, 0);
  pipes.push_back(again);
  for (int h : pipes) held_body::drop(h);
  EXPECT_EQ(held_body::held(), before);
}

}  // namespace
