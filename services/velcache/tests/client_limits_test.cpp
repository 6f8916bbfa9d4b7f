// The client limit against slow and idle clients, end to end: raw sockets
// hold places at the real velcache while curl, a legitimate client, asks
// through it for the echo origin.
#include <atomic>

#include "services/velcache/tests/proxy_env.h"

namespace {

using vc::Env;

int openClient() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the proxy has closed the connection (nothing else is sent to it).
bool closedByProxy(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class ClientLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and curl";
    ASSERT_TRUE(env.startEcho());
    env.startProxy();
  }
  void setLimit(unsigned clients) {
    int st = 0;
    std::string out = env.zcon({"96,1", "set", "u32:5=" + std::to_string(clients)}, &st);
    ASSERT_EQ(st, 0) << out;
  }
  unsigned clients() {
    std::string s = env.zcon({"96,1", "get", "u32:STD_FLAGS=2"});
    size_t at = s.find("0x7c u32 = ");
    return at == std::string::npos ? ~0u : unsigned(atoi(s.c_str() + at + 11));
  }
  bool legitimateGet(const std::string& path) {
    vc::Result r = env.curl({std::string("http://") + Env::kOrigin + ":" + std::to_string(Env::kEchoPort) + path});
    return r.status == 0 && r.out.find("LINE GET " + path + " ") != std::string::npos;
  }
  Env env;
};

// Slow clients take every place, each sending a header line now and then
// and coming back when closed: a legitimate client is still served.
TEST_F(ClientLimitsTest, SlowHeadersAtTheLimitDoNotLockOutOtherClients) {
  setLimit(20);
  std::atomic<bool> stop{false};
  std::thread loris([&] {
    const std::string start =
        std::string("GET http://") + Env::kOrigin + ":" + std::to_string(Env::kEchoPort) + "/slow HTTP/1.1\r\nHost: a\r\n";
    std::vector<int> fds(80, -1);
    while (!stop) {
      for (int& fd : fds) {
        if (fd >= 0 && closedByProxy(fd, 0)) {
          close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = openClient();
          if (fd >= 0 && send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
            close(fd);
            fd = -1;
          }
        } else if (send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0) {
          close(fd);
          fd = -1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });
  ASSERT_TRUE(vc::waitFor([&] { return clients() >= 19; }, 20000)) << clients();
  int served = 0;
  for (int i = 0; i < 5; ++i) served += legitimateGet("/legit" + std::to_string(i)) ? 1 : 0;
  stop = true;
  loris.join();
  EXPECT_EQ(served, 5) << env.log().substr(0, 2000);
}

// A request header has one deadline for all of it, however often bytes of
// it arrive.
TEST_F(ClientLimitsTest, HeaderHasOneDeadline) {
  int fd = openClient();
  ASSERT_GE(fd, 0);
  std::string start = "GET / HTTP/1.1\r\n";
  ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  // The deadline is 30 s; a line every second would re-arm a per-byte timer
  // for ever.
  while (!closed && std::chrono::steady_clock::now() - began < std::chrono::seconds(60)) {
    if (send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0 || closedByProxy(fd, 1000)) closed = true;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GT(took, 25.0);
  EXPECT_LT(took, 45.0);
}

// With idle clients at the limit and more arriving, the one idle longest
// goes, not the newest one that happens to have the lowest descriptor.
TEST_F(ClientLimitsTest, IdleChurnClosesTheLongestIdleClient) {
  setLimit(4);
  int first = openClient();
  ASSERT_TRUE(vc::waitFor([&] { return clients() == 1; }));
  int oldest = openClient();
  ASSERT_TRUE(vc::waitFor([&] { return clients() == 2; }));
  int third = openClient();
  ASSERT_TRUE(vc::waitFor([&] { return clients() == 3; }));
  // The first leaves; the next one gets its low descriptor in the proxy.
  close(first);
  ASSERT_TRUE(vc::waitFor([&] { return clients() == 2; }));
  int newest = openClient();
  ASSERT_TRUE(vc::waitFor([&] { return clients() == 3; }));
  int another = openClient();
  EXPECT_TRUE(closedByProxy(oldest, 5000));
  EXPECT_FALSE(closedByProxy(newest, 300));
  EXPECT_FALSE(closedByProxy(third, 0));
  // The new client is served.
  std::string req = std::string("GET http://") + Env::kOrigin + ":" + std::to_string(Env::kEchoPort) +
                    "/churn HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(another, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{another, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(another, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("LINE GET /churn "), std::string::npos) << got;
  for (int fd : {oldest, third, newest, another}) close(fd);
}

}  // namespace
