// Bursts of UDP queries against the real program: the service takes many
// datagrams per wake-up and sends their replies together, so every query of
// a burst must get exactly its own answer on the socket it came from, with
// malformed and response packets in the middle handled as single queries
// are (a format error, and no answer at all).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "services/resolver/tests/service_env.h"

namespace {

class BurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root and network namespaces";
    env.start();
  }
  svc::Env env;
};

// A query for burst.lan A with `id` (QR set when `response`).
std::vector<unsigned char> query(uint16_t id, bool response) {
  std::vector<unsigned char> q = {uint8_t(id >> 8), uint8_t(id), uint8_t(response ? 0x81 : 0x01), 0, 0, 1, 0, 0, 0, 0,
                                  0, 0};
  for (const char* l : {"burst", "lan"}) {
    q.push_back(uint8_t(strlen(l)));
    q.insert(q.end(), l, l + strlen(l));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

struct Client {
  int fd = -1;
  bool v6 = false;
  sockaddr_storage server{};
  socklen_t len = 0;
};

Client makeClient(bool v6) {
  Client c;
  c.v6 = v6;
  c.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for every reply of the burst before the test reads them.
  int rcv = 4 << 20;
  if (setsockopt(c.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  if (v6) {
    sockaddr_in6& sa = reinterpret_cast<sockaddr_in6&>(c.server);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(53);
    sa.sin6_addr = in6addr_loopback;
    c.len = sizeof sa;
  } else {
    sockaddr_in& sa = reinterpret_cast<sockaddr_in&>(c.server);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.len = sizeof sa;
  }
  return c;
}

TEST_F(BurstTest, EveryQueryOfABurstGetsItsOwnAnswer) {
  int st = 0;
  env.zcon({"14,2", "set", "bool:3=true"}, &st);
  ASSERT_EQ(st, 0);
  env.zcon({"14,3", "add", "str:1=burst.lan", "ip:5=10.9.8.7"}, &st);
  ASSERT_EQ(st, 0);

  std::vector<Client> clients = {makeClient(false), makeClient(false), makeClient(true), makeClient(true)};
  for (Client& c : clients) ASSERT_GE(c.fd, 0);
  // The listeners open once the settings are applied: wait for an answer.
  ASSERT_TRUE(svc::waitFor([&] {
    std::vector<unsigned char> q = query(1, false);
    sendto(clients[0].fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&clients[0].server), clients[0].len);
    pollfd p{clients[0].fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return false;
    unsigned char b[512];
    return recv(clients[0].fd, b, sizeof b, 0) > 0;
  })) << env.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (Client& c : clients) {
    unsigned char b[512];
    while (recv(c.fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }

  // 300 queries per client, sent without waiting. Every 40th claims to be a
  // response (never answered); every 50th is cut short (format error).
  const unsigned kPerClient = 300;
  std::vector<std::map<uint16_t, char>> expect(clients.size());  // id -> 'a' answer, 'f' format error
  for (unsigned i = 0; i < kPerClient; ++i) {
    for (size_t c = 0; c < clients.size(); ++c) {
      uint16_t id = uint16_t(1000 + i);
      bool cut = i % 50 == 49;
      std::vector<unsigned char> q = query(id, !cut && i % 40 == 39);
      if (cut) {
        q.resize(14);
        expect[c][id] = 'f';
      } else if (i % 40 != 39) {
        expect[c][id] = 'a';
      }
      ASSERT_EQ(sendto(clients[c].fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&clients[c].server),
                       clients[c].len),
                ssize_t(q.size()));
    }
  }

  std::vector<std::map<uint16_t, int>> seen(clients.size());
  size_t wanted = 0;
  for (auto& e : expect) wanted += e.size();
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got < wanted && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ps;
    for (Client& c : clients) ps.push_back({c.fd, POLLIN, 0});
    if (poll(ps.data(), ps.size(), 200) <= 0) continue;
    for (size_t c = 0; c < clients.size(); ++c) {
      if (!(ps[c].revents & POLLIN)) continue;
      unsigned char b[512];
      ssize_t n = recv(clients[c].fd, b, sizeof b, MSG_DONTWAIT);
      if (n < 12) continue;
      uint16_t id = uint16_t(b[0] << 8 | b[1]);
      auto it = expect[c].find(id);
      ASSERT_NE(it, expect[c].end()) << "client " << c << " got an answer to id " << id;
      unsigned rcode = b[3] & 0xf;
      unsigned answers = unsigned(b[6] << 8 | b[7]);
      if (it->second == 'a') {
        EXPECT_EQ(rcode, 0u) << id;
        ASSERT_EQ(answers, 1u) << id;
        // The A record's address ends the packet.
        ASSERT_GE(n, 16);
        EXPECT_EQ(std::vector<unsigned char>(b + n - 4, b + n), (std::vector<unsigned char>{10, 9, 8, 7})) << id;
      } else {
        EXPECT_EQ(rcode, 1u) << id;
      }
      if (++seen[c][id] == 1) ++got;
    }
  }
  EXPECT_EQ(got, wanted) << env.log().substr(0, 2000);
  for (size_t c = 0; c < clients.size(); ++c)
    for (auto& e : seen[c]) EXPECT_EQ(e.second, 1) << "client " << c << " id " << e.first << " answered twice";
  // Nothing more comes (the response packets stay unanswered).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (Client& c : clients) {
    unsigned char b[512];
    EXPECT_LT(recv(c.fd, b, sizeof b, MSG_DONTWAIT), 0);
    close(c.fd);
  }
}

}  // namespace
