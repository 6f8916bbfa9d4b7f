// The control connection as tshark sees it on the veth link: the hello and
// method words and the test command little-endian, the UDP port
// announcement big-endian, and the 12-byte markers once the test runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

class QorvelTshark : public QorvelEnv {};

TEST_F(QorvelTshark, ControlConnectionBytes) {
  std::string tshark = netns::findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  startBoth();
  ASSERT_TRUE(server_->zcon({"29,1", "set", "u32:3=4660"}).ok());  // base 0x1234
  std::string out = dir_ + "/tshark.txt";
  netns::Process cap = netns::spawnIn(0, {tshark, "-l", "-n", "-i", "dnsv0", "-f", "tcp port 2000", "-a", "duration:20", "-T",
                                          "fields", "-e", "ip.src", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.payload"},
                                      out);
  // tshark is ready once it sees a probe: a connection to the client
  // side's own listener, whose hello it must capture.
  ASSERT_TRUE(waitUntil([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2000);
    inet_pton(AF_INET, "10.53.0.2", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char h[4];
      recv(fd, h, 4, 0);
    }
    close(fd);
    return slurp(out).find("10.53.0.2\t2000\t") != std::string::npos;
  }, 20000)) << slurp(out);
  unsigned id = startTest({"u32:31=0", "u32:32=256", "u64:37=1000000", "u32:43=1000", "u32:44=1200"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 3, "0x40");
  ASSERT_EQ(r.num("u32:0x14"), 5u) << r.json;
  client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)});
  std::string fromServer, fromClient;
  EXPECT_TRUE(waitUntil([&] {
    fromServer.clear();
    fromClient.clear();
    std::istringstream in(slurp(out));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string src, sport, dport, payload;
      if (!std::getline(f, src, '\t') || !std::getline(f, sport, '\t') || !std::getline(f, dport, '\t')) continue;
      std::getline(f, payload);
      payload.erase(std::remove(payload.begin(), payload.end(), ':'), payload.end());
      if (src == "10.53.0.1" && sport == "2000") fromServer += payload;
      if (src == "10.53.0.2" && dport == "2000") fromClient += payload;
    }
    return fromServer.size() >= 2 * (4 + 4 + 2 + 12) && fromClient.size() >= 2 * (16 + 12);
  }, 25000)) << slurp(out);
  // Hello 1 and method 1 as little-endian words, then port 0x1235 (base +
  // id 1) big-endian.
  EXPECT_EQ(fromServer.substr(0, 20), "01000000010000001235") << fromServer.substr(0, 64);
  // UDP, the server transmits (direction 2), zero payload (bit 16), sizes 1000 and 1200, speed
  // 1000000 = 0x000f4240, all little-endian.
  EXPECT_EQ(fromClient.substr(0, 32), "00020100e803b00440420f0000000000") << fromClient.substr(0, 64);
  // Then markers only: 07, CPU byte with bit 7, two zero bytes.
  EXPECT_EQ(fromServer.substr(20, 2), "07");
  EXPECT_EQ(fromServer.substr(24, 4), "0000");
  EXPECT_EQ(fromClient.substr(32, 2), "07");
}

}  // namespace
