// Slow and greedy clients against the real webfront program: request heads
// that trickle in byte by byte, one address opening many connections, and
// every place taken by partial requests, while an ordinary client must still
// get its answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/qhttp/tests/test_env.h"
#include "platform/qweb/servlet_handler.h"
#include "tests/support/fds.h"

namespace {

class OkServlet : public web::ServletHandler {
 public:
  OkServlet() : web::ServletHandler("/t", true) {}
  void doGet(const web::Request& req, web::Response& resp) override { resp.print("ok " + req.pathInfo()); }
};

double nowS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A connection to 127.0.0.1:port from the loopback address 127.0.0.<host>.
int connectFrom(int host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000000u | unsigned(host));
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed the connection (end of stream or reset)
// within `ms`.
bool closedWithin(int fd, int ms) {
  double end = nowS() + ms / 1000.0;
  for (;;) {
    int left = int((end - nowS()) * 1000);
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) != 1) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

// One whole request from 127.0.0.<host>; the answer (empty when the
// connection was refused or closed without one).
std::string request(int host, int port, const std::string& path) {
  int fd = connectFrom(host, port);
  if (fd < 0) return std::string();
  std::string wire = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  return got;
}

class SlowClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = qhttp_test::makeRoot();
    servlet_ = new qhttp_test::FakeService(311, [] {
      zl::Looper loop;
      OkServlet s;
      loop.addHandler(7, &s);
      loop.run();
    });
  }
  static void TearDownTestSuite() { delete servlet_; }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts webfront with the route to the servlet and the given settings.
  void start(const std::string& settings) {
    std::string conf = root_ + "/webfront.conf";
    std::ofstream(conf) << "route /t 311 7\n" << settings;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string prog = std::string(OMB_BUILD_DIR) + "/bin/webfront";
      execl(prog.c_str(), "webfront", "--config", conf.c_str(), "--port", "0", "--listen", "127.0.0.1",
            (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {0};
    ASSERT_TRUE(fgets(line, sizeof line, f) != nullptr);
    fclose(f);
    ASSERT_EQ(sscanf(line, "webfront: listening on port %d", &port_), 1) << line;
    // The first request opens webfront's bus connection to the servlet.
    ASSERT_NE(request(1, port_, "/t/warm").find("ok /warm"), std::string::npos);
    baseFds_ = testsupport::openFds(pid_);
  }
  // Waits until webfront holds `n` client connections.
  bool holds(int n) {
    for (int i = 0; i < 3000; ++i) {
      if (testsupport::openFds(pid_) == baseFds_ + n) return true;
      usleep(10000);
    }
    return false;
  }
  // Opens `n` connections from 127.0.0.<host> that send the start of a
  // request head and no more.
  void openSlow(int host, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = connectFrom(host, port_);
      ASSERT_GE(fd, 0);
      send(fd, "GET /t/slow HT", 14, MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }

  static std::string root_;
  static qhttp_test::FakeService* servlet_;
  pid_t pid_ = -1;
  int port_ = 0;
  int baseFds_ = 0;
  std::vector<int> fds_;
};

std::string SlowClients::root_;
qhttp_test::FakeService* SlowClients::servlet_;

// Partial heads holding every place (64, from four addresses of 16 each,
// taken again as they are freed) give way to new clients, the oldest first;
// the ordinary client is served each time.
TEST_F(SlowClients, FullHouseOfPartialHeadsMakesRoomForAClient) {
  start("head_timeout 600000\n");
  for (int host = 2; host <= 5; ++host) openSlow(host, 16);
  ASSERT_TRUE(holds(64));
  for (int i = 0; i < 5; ++i) {
    std::string got = request(1, port_, "/t/page" + std::to_string(i));
    EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << "request " << i << ": " << got;
    EXPECT_NE(got.find("ok /page" + std::to_string(i)), std::string::npos) << got;
    // The slow client takes the freed place again.
    ASSERT_TRUE(closedWithin(fds_[i], 10000)) << "slow connection " << i;
    openSlow(6, 1);
    ASSERT_TRUE(holds(64));
  }
  // The five oldest partial heads made the room; the others are still held.
  for (size_t i = 5; i < fds_.size(); ++i) EXPECT_FALSE(closedWithin(fds_[i], 0)) << i;
}

// One address gets max_per_client connections; the rest are closed at once
// and another address is still served.
TEST_F(SlowClients, OneAddressHoldsAtMostItsShare) {
  start("max_connections 16\nmax_per_client 4\nhead_timeout 600000\n");
  openSlow(2, 6);
  for (int i = 4; i < 6; ++i) EXPECT_TRUE(closedWithin(fds_[i], 10000)) << "connection " << i;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(closedWithin(fds_[i], 0)) << "connection " << i;
  ASSERT_TRUE(holds(4));
  std::string got = request(3, port_, "/t/other");
  EXPECT_NE(got.find("ok /other"), std::string::npos) << got;
}

// A head that trickles in, one byte at a time, ends at its deadline although
// every byte came well within the idle time; a kept-alive connection that
// waits between requests longer than the head deadline is not cut.
TEST_F(SlowClients, TricklingHeadEndsAtItsDeadline) {
  start("head_timeout 1500\nidle_timeout 60000\n");
  int fd = connectFrom(2, port_);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /t/drip HTTP/1.1\r\nHost: h\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  double t0 = nowS();
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    send(fd, head.data() + i, 1, MSG_NOSIGNAL);
    closed = closedWithin(fd, 200);
  }
  double took = nowS() - t0;
  close(fd);
  EXPECT_TRUE(closed) << "still open after " << took << " s";
  EXPECT_GE(took, 1.4);

  // Keep-alive: answered, idle for twice the head deadline, answered again.
  fd = connectFrom(3, port_);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    if (round) {
      EXPECT_FALSE(closedWithin(fd, 3000)) << "idle connection closed";
    }
    std::string wire = "GET /t/keep" + std::to_string(round) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.find("ok /keep" + std::to_string(round)) == std::string::npos && poll(&p, 1, 10000) == 1) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    EXPECT_NE(got.find("ok /keep" + std::to_string(round)), std::string::npos) << round << ": " << got;
  }
  close(fd);
}

}  // namespace
