// The client takes a reply only from the address and port it asked: a
// stand-in agent answers each request as the test tells it, from the
// right socket, from another port, or from another address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "services/snmp/tests/agent_env.h"

namespace {

int udpSocket(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ClientSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env.setUp()) GTEST_SKIP() << "needs root, network namespaces and the net-snmp tools";
    env.startAgent(false);
    agentFd = udpSocket("127.0.0.1", 1161);
    otherPortFd = udpSocket("127.0.0.1", 1162);
    otherAddrFd = udpSocket("127.0.0.2", 1161);
    ASSERT_GE(agentFd, 0);
    ASSERT_GE(otherPortFd, 0);
    ASSERT_GE(otherAddrFd, 0);
    responder = std::thread([this] { serve(); });
  }
  void TearDown() override {
    stop = true;
    if (responder.joinable()) responder.join();
    for (int fd : {agentFd, otherPortFd, otherAddrFd})
      if (fd >= 0) close(fd);
  }
  // Answers every request with itself turned into a Response, sent from
  // the socket `mode` names (0 the agent's, 1 another port, 2 another address).
  void serve() {
    unsigned char buf[2048];
    while (!stop) {
      pollfd p{agentFd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(agentFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 0xa0) {  // the PDU tag after version and community
          buf[i] = 0xa2;
          break;
        }
      }
      int fd = mode == 0 ? agentFd : mode == 1 ? otherPortFd : otherAddrFd;
      sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::string ask() {
    return env.zcon({"34", "2", "ip:101=127.0.0.1", "u32:102=1161", "u32:100=1", "str:5=public", "u32:106=300",
                     "u32:105=2", "msg[]:104={str:8=1.3.6.1.2.1.1.5.0}"});
  }
  snmptest::Env env;
  int agentFd = -1, otherPortFd = -1, otherAddrFd = -1;
  std::atomic<int> mode{0};
  std::atomic<bool> stop{false};
  std::thread responder;
};

TEST_F(ClientSource, RepliesFromElsewhereAreNotTaken) {
  std::string out = ask();
  EXPECT_NE(out.find("0x8 str = \"1.3.6.1.2.1.1.5.0\""), std::string::npos) << out;
  EXPECT_NE(out.find("0x2 u32 = 5"), std::string::npos) << out;  // NULL as the stand-in sent it
  for (int m : {1, 2}) {
    mode = m;
    out = ask();
    EXPECT_NE(out.find("ERR_FAILED: reply from another address or port"), std::string::npos) << m << ": " << out;
  }
  mode = 0;
  out = ask();
  EXPECT_NE(out.find("0x8 str = \"1.3.6.1.2.1.1.5.0\""), std::string::npos) << out;
}

}  // namespace
